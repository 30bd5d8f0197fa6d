# Parts of the weights and of the global tests against the alternatives
# they were chosen over: a dense W of the Matrix package on the dense path
# against the sparse path it took before; the check that W has a link
# against building W and against one pass over W; the products of W's
# mirrored entries, by runs of columns against Matrix's elementwise
# product; and the collections that steer the dense S1 against none. Times are medians of paired runs, peaks
# come from fresh R processes. Writes bench/parts.md.
# Usage: Rscript bench/parts.R                     (the whole benchmark)
#        Rscript bench/parts.R peak WHAT N VARIANT  (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(Matrix))

# Each run of `a` is followed by one of `b`: the medians of each and of the
# ratios b / a.
paired <- function(reps, a, b) {
    t <- matrix(NA_real_, reps, 2)
    for (r in seq_len(reps)) t[r, ] <- c(timed_value(a())$seconds, timed_value(b())$seconds)
    c(a = stats::median(t[, 1]), b = stats::median(t[, 2]), ratio = stats::median(t[, 2] / t[, 1]))
}

# The dense S1 without steering the collector: the tiles are left to R's
# own collections.
dense_s1_unsteered <- function(W, d) {
    n <- nrow(W)
    size <- min(256L, (n + 3L) %/% 4L)
    tiles <- lapply(seq.int(1L, n, by = size), function(s) s:min(s + size - 1L, n))
    s1 <- 0
    for (i in seq_along(tiles)) {
        I <- tiles[[i]]
        for (j in i:length(tiles)) {
            J <- tiles[[j]]
            s1 <- s1 + sum((W[I, J, drop = FALSE] * d[I] + base::t(W[J, I, drop = FALSE] * d[J]))^2) /
                (if (i == j) 2 else 1)
        }
    }
    s1
}
s1_variants <- list(steered = function(W, d) quorvex:::dense_s1(W, d), unsteered = dense_s1_unsteered)

# Every pair of n points linked, as a base R matrix or as a dgeMatrix.
all_linked <- function(n) quorvex::rcpp_spatial_weights(bench_points(n, 2), Inf)
# The tests on a dgeMatrix: now, and as before, through its sparse copy.
class_variants <- list(
    now = function(y, M) quorvex::moran_test(y, M),
    before = function(y, M) quorvex::moran_test(y, methods::as(M, "CsparseMatrix")))

if (length(args) == 4L && args[1] == "peak") {
    n <- as.numeric(args[3])
    W <- all_linked(n)
    run <- switch(args[2],
        s1 = { d <- 1 / rowSums(W); function() s1_variants[[args[4]]](W, d) },
        classes = { M <- Matrix::Matrix(W, sparse = FALSE); rm(W); y <- stats::rnorm(n)
                    function() class_variants[[args[4]]](y, M) })
    invisible(gc())
    # Reset the high-water mark to the current resident size (Linux).
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(run())[["elapsed"]]
    cat(vm_hwm() - before, before, seconds, "\n")
    quit(save = "no")
}
peak <- function(what, n, variant) child_figures("parts.R", "peak", what, n, variant)
mb <- function(bytes) sprintf("%.0f MB", bytes / 2^20)
lines <- c("# Parts of the weights and the tests, against their alternatives", "",
           made_by("bench/parts.R", paste("Matrix", utils::packageVersion("Matrix"))), "")

# A dense W of the Matrix package, every pair of 4000 points linked.
n <- 4000
M <- Matrix::Matrix(all_linked(n), sparse = FALSE)
y <- stats::rnorm(n)
stopifnot(isTRUE(all.equal(class_variants$now(y, M)[1:3], class_variants$before(y, M)[1:3], tolerance = 1e-10)))
t <- paired(5, function() class_variants$now(y, M), function() class_variants$before(y, M))
now <- peak("classes", n, "now")
before <- peak("classes", n, "before")
rm(M)
lines <- c(lines, "## A dense W of the Matrix package", "",
           sprintf(paste("`moran_test(y, W)` with `W` a `dgeMatrix` of %d points, every pair linked (%s):",
                         "now on the dense path, as a base R matrix, before through its sparse copy."),
                   n, mb(8 * n^2)), "",
           "| | time | peak beyond W |", "|---|---|---|",
           sprintf("| dense path (now) | %.3f s | %s |", t[["a"]], mb(now[1])),
           sprintf("| sparse copy (before) | %.3f s | %s |", t[["b"]], mb(before[1])),
           sprintf("| before / now | %.1f | %.1f |", t[["ratio"]], before[1] / now[1]), "")

# The check that W has a link, on its first columns and then on all of it,
# against building W (3 % of pairs linked), and against one pass over all
# of W; and the same check of a W without any link, which it reads whole.
rows <- vapply(c(5000, 20000), function(n) {
    x <- bench_points(n, 2)
    threshold <- bench_threshold(2, "sparse")
    W <- quorvex::rcpp_spatial_weights(x, threshold)
    reps <- if (n > 10000) 3 else 5
    check <- function(W) quorvex:::warn_no_neighbours(W, "0")
    build <- paired(reps, function() check(W), function() quorvex::rcpp_spatial_weights(x, threshold))
    pass <- paired(reps, function() check(W), function() max(W) == 0)
    W[] <- 0
    empty <- paired(reps, function() suppressWarnings(check(W)),
                    function() quorvex::rcpp_spatial_weights(x, threshold))
    sprintf("| %d | %.3f s | %.5f s (%.2f %%) | %.3f s (%.1f %%) | %.3f s (%.1f %%) |", n, build[["b"]],
            build[["a"]], 100 / build[["ratio"]], pass[["b"]], 100 * pass[["b"]] / build[["b"]],
            empty[["a"]], 100 / empty[["ratio"]])
}, "")
invisible(gc())
lines <- c(lines, "## The check for a W without any link", "",
           paste("`warn_no_neighbours()` on a dense W with 3 % of its pairs linked, and on one without any link,",
                 "against building W; and `max(W) == 0`, one pass over all of W. Each with its share of the build."),
           "", "| n | build | check, links | `max(W) == 0` | check, no link |", "|---|---|---|---|---|", rows, "")

# The products of mirrored entries of an asymmetric W* (3 % of pairs
# linked, a tenth of the links dropped at random).
rows <- vapply(c(5000, 20000), function(n) {
    set.seed(n)
    S <- quorvex:::as_sparse(quorvex::rcpp_spatial_weights(bench_points(n, 2), bench_threshold(2, "sparse")))
    S@x[stats::runif(length(S@x)) < 0.1] <- 0
    S <- Matrix::drop0(S)
    St <- Matrix::t(S)
    same <- identical(quorvex:::matched_products(S, St), sum(S * St))
    t <- paired(5, function() quorvex:::matched_products(S, St), function() sum(S * St))
    sprintf("| %d | %.1f %% | %.3f s | %.3f s | %.2f | %s |", n, 100 * length(S@x) / n^2, t[["a"]], t[["b"]],
            t[["ratio"]], if (same) "yes" else "no")
}, "")
invisible(gc())
lines <- c(lines, "## The products of mirrored entries", "",
           "The sum of W[i, j] W[j, i] of an asymmetric sparse W, by runs of columns (`matched_products()`) and",
           "by Matrix's elementwise product (`sum(S * t(S))`).", "",
           "| n | links | runs of columns | `sum(S * t(S))` | ratio | same bits |", "|---|---|---|---|---|---|",
           rows, "")

# The dense S1, with and without collections that steer the tiles' memory,
# every pair linked.
rows <- vapply(c(2000, 20000), function(n) {
    W <- all_linked(n)
    d <- 1 / rowSums(W)
    same <- identical(s1_variants$steered(W, d), s1_variants$unsteered(W, d))
    t <- paired(if (n > 10000) 3 else 5, function() s1_variants$steered(W, d),
                function() s1_variants$unsteered(W, d))
    rm(W)
    invisible(gc())
    steered <- peak("s1", n, "steered")
    unsteered <- peak("s1", n, "unsteered")
    sprintf("| %d | %.3f s, %s | %.3f s, %s | %.2f | %s |", n, t[["a"]], mb(steered[1]), t[["b"]],
            mb(unsteered[1]), t[["ratio"]], if (same) "yes" else "no")
}, "")
lines <- c(lines, "## The collector in the dense S1", "",
           "S1 of a dense W, every pair linked, with a young-generation collection after each quarter of W's size",
           "of tiles (steered) and without (R's own collections): time, and peak memory beyond W in a fresh process.",
           "", "| n | steered | unsteered | time unsteered / steered | same bits |", "|---|---|---|---|---|",
           rows, "")

writeLines(lines, file.path(bench_dir, "parts.md"))
cat(lines, sep = "\n")
