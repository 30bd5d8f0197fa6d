# Memory exhaustion, in a child R process under a 2 GB address-space limit:
# it must arrive as the "std::bad_alloc" condition, and leave nothing behind.

test_that("running out of memory raises std::bad_alloc and leaks nothing", {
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
        # 1 GB of coordinates that R holds but whose converted copy does not
        # fit: the copy fails before the number of points is looked at.
        'big <- matrix(0, 100000, 1300)',
        'report("copy", rcpp_spatial_weights(big, 1))',
        'rm(big); invisible(gc())',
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
    expect_identical(out[startsWith(out, "copy")], paste("copy", bad_alloc))
    expect_identical(out[startsWith(out, "small")], "small ok")
    expect_identical(out[startsWith(out, "fits")], rep("fits ok", 3))
    growth <- as.numeric(sub("growth ", "", out[startsWith(out, "growth")]))
    expect_lt(growth, 50)
    # Nothing else was printed: R's own allocation error never surfaced.
    expect_length(setdiff(out, c(out[grepl("^(never|max|copy|small|fits|growth) ", out)])), 0)
})
