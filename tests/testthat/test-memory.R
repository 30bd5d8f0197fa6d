# Memory exhaustion, in a child R process under a 2 GB address-space limit:
# it must arrive as the "std::bad_alloc" condition, or as R's own error when
# R converts the coordinates, and leave nothing behind.

test_that("running out of memory raises std::bad_alloc or R's error and leaks nothing", {
    skip_unless_memory_limits()
    out <- run_child(vmem_kb = 2000000, c(
        'report <- function(label, expr) {',
        '    e <- tryCatch({ expr; NULL }, error = function(e) e)',
        '    if (is.null(e)) cat(label, "ok\\n")',
        '    else cat(label, conditionMessage(e), paste(class(e), collapse = " "), "\\n") }',
        'x <- matrix(runif(24000), 12000)',
        'invisible(gc()); base <- rss()',
        # 3.2 GB can never fit, nor can 65535 points (34 GB), which are
        # within the size limit and so fail on memory, not on size.
        'for (i in 1:3) report("never", rcpp_spatial_weights(matrix(0, 20000, 2), 1))',
        'report("max", rcpp_spatial_weights(matrix(0, 65535, 0), 1))',
        # 1 GB of double coordinates that R holds, beside which a copy would
        # not fit: they are read where they are, and the call fails on its
        # 100000 points, the next check.
        'big <- matrix(0, 100000, 1300)',
        'report("in-place", rcpp_spatial_weights(big, 1))',
        'rm(big); invisible(gc())',
        # Integer coordinates are converted first: 400 MB become 800 MB,
        # which fit, but the result (3.2 GB) does not. A conversion that
        # kept its 800 MB would make the next one fail.
        'int <- matrix(0L, 20000, 5000)',
        'for (i in 1:3) report("integer", rcpp_spatial_weights(int, 1))',
        # 800 MB whose conversion (1.6 GB) does not fit: R's own error, from
        # its allocation.
        'int <- matrix(0L, 100000, 2000)',
        'for (i in 1:2) report("unconverted", rcpp_spatial_weights(int, 1))',
        'rm(int); invisible(gc())',
        'report("small", stopifnot(identical(rcpp_spatial_weights(matrix(0:1, 2), 1),',
        '                                    rbind(c(0, 1), c(1, 0)))))',
        # 1.15 GB fits once but not twice: a leak of the first would make the
        # second fail.
        'for (i in 1:3) { W <- NULL; invisible(gc())',
        '    report("fits", W <- rcpp_spatial_weights(x, 0.05)) }',
        'stopifnot(identical(dim(W), c(12000L, 12000L)))',
        'W <- NULL; invisible(gc())',
        'cat("growth", round((rss() - base) / 2^20), "\\n")'
    ))
    bad_alloc <- "std::bad_alloc std::bad_alloc C++Error error condition "
    expect_identical(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
    expect_identical(out[startsWith(out, "never")], rep(paste("never", bad_alloc), 3))
    expect_identical(out[startsWith(out, "max")], paste("max", bad_alloc))
    expect_identical(out[startsWith(out, "in-place")],
                     paste("in-place Mat::init(): requested size is too large; suggest to enable",
                           "ARMA_64BIT_WORD std::logic_error C++Error error condition "))
    expect_identical(out[startsWith(out, "integer")], rep(paste("integer", bad_alloc), 3))
    unconverted <- out[startsWith(out, "unconverted")]
    expect_length(unconverted, 2)
    expect_match(unconverted, "^unconverted cannot allocate vector of size .* simpleError error condition $")
    expect_identical(out[startsWith(out, "small")], "small ok")
    expect_identical(out[startsWith(out, "fits")], rep("fits ok", 3))
    growth <- as.numeric(sub("growth ", "", out[startsWith(out, "growth")]))
    expect_lt(growth, 50)
    # Nothing else was printed: no error reached the top level.
    expect_length(setdiff(out, c(out[grepl("^(never|max|in-place|integer|unconverted|small|fits|growth) ",
                                           out)])), 0)
})
