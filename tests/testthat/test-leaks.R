# Failing calls leave nothing behind: in a child R process, batches of
# thousands of calls of every error kind, and successful ones, must not make
# the resident memory grow once a first batch has warmed it up.

test_that("error paths and successful calls leak no memory", {
    skip_unless_memory_limits()
    out <- run_child(vmem_kb = 2000000, c(
        'x <- matrix(runif(20), 10)',
        'calls <- list(',
        '    list(x, c(1, 2)), list(x, NULL), list(x, "5"), list(x, list(1)),',
        '    list(1:6, 1), list(data.frame(a = 1:2), 1), list(matrix("a", 2, 2), 1),',
        '    list(matrix(0, 65536, 0), 1), list(x, 0.5))',
        # A result that can never fit here: R collects all garbage before it
        # gives up on an allocation, so these calls are few.
        'exhausted <- list(matrix(0, 20000, 2), 1)',
        'attempt <- function(a) tryCatch(rcpp_spatial_weights(a[[1]], a[[2]]), error = function(e) NULL)',
        'batch <- function() {',
        '    for (i in 1:2500) for (a in calls) attempt(a)',
        '    for (i in 1:20) attempt(exhausted) }',
        'kinds <- vapply(c(calls, list(exhausted)), function(a) tryCatch({ rcpp_spatial_weights(a[[1]], a[[2]]); "ok" },',
        '                error = function(e) class(e)[1]), "")',
        'cat("kinds", kinds, "\\n")',
        'batch(); base <- rss()',
        'for (b in 1:4) { batch(); cat("growth", rss() - base, "\\n") }'
    ))
    expect_identical(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
    kinds <- strsplit(sub("^kinds ", "", out[startsWith(out, "kinds")]), " ")[[1]]
    expect_setequal(kinds, c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::logic_error",
                             "std::bad_alloc", "ok"))
    growth <- as.numeric(sub("^growth ", "", out[startsWith(out, "growth")]))
    expect_length(growth, 4)
    # 100000 calls after the warm-up: a leak of 100 bytes a call would be
    # 10 MB by the last batch.
    expect_lt(max(growth), 1e6)
})

test_that("an R error while the coordinates are converted leaks nothing", {
    skip_unless_memory_limits()
    # Under options(warn = 2), R's coercion of a complex matrix with
    # imaginary parts fails: 16 MB of doubles each time, had the conversion
    # kept what it had made.
    out <- run_child(vmem_kb = 2000000, c(
        'x <- matrix(complex(real = runif(2e6), imaginary = 1), 1e6, 2)',
        'options(warn = 2)',
        'attempt <- function() tryCatch(rcpp_spatial_weights(x, -1), error = function(e) e)',
        'e <- attempt()',
        'cat("condition", conditionMessage(e), class(e), "\\n")',
        'for (i in 1:5) attempt(); base <- rss()',
        'for (i in 1:20) attempt()',
        'cat("growth", rss() - base, "\\n")'
    ))
    expect_identical(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
    expect_identical(out[startsWith(out, "condition")],
                     paste("condition (converted from warning) imaginary parts discarded in coercion",
                           "simpleError error condition "))
    growth <- as.numeric(sub("^growth ", "", out[startsWith(out, "growth")]))
    expect_length(growth, 1)
    expect_lt(growth, 8e6)
})
