# moran_test() on a dense W of the Matrix package (a dgeMatrix) against the
# same W as a base R matrix, whatever the session ran before: in a fresh
# state, while the session holds 3e6 small R objects (a user's data), and
# after a sparse build of dense neighbourhoods (the house sales at 1 km).
# Each state: 5 pairs (the base matrix's test, then the dgeMatrix's), the
# median of the pairs' ratios; then where the dgeMatrix's extra time goes:
# its conversion to a base matrix and the collector's time in its test
# (gc.time()). Writes bench/dense-matrix.md.
# Usage: Rscript bench/dense-matrix.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages({
    library(quorvex)
    library(Matrix)
})

n <- 4000
set.seed(1)
xy <- uniform_points(n)
W <- spatial_weights(xy, Inf)
G <- Matrix(W, sparse = FALSE)
stopifnot(is(G, "dgeMatrix"))
y <- xy[, 1] + rnorm(n)
pairs <- 5

# The pairs' times of the two tests in the session's state as it is now.
paired <- function() {
    t(vapply(seq_len(pairs), function(k) {
        base <- timed_value(moran_test(y, W))$seconds
        invisible(gc())
        gc_before <- gc.time()[1]
        start <- bench::hires_time()
        moran_test(y, G)
        dge <- as.numeric(bench::hires_time() - start)
        c(base = base, dge = dge, collector = gc.time()[1] - gc_before)
    }, numeric(3)))
}

states <- list()
states$fresh <- paired()
held <- as.list(seq_len(3e6))
states$held <- paired()
rm(held)
invisible(gc())
if (requireNamespace("spData", quietly = TRUE) && requireNamespace("sf", quietly = TRUE)) {
    house <- sf::st_coordinates(sf::st_as_sf(spData::house))
    invisible(spatial_weights(house, 1000, sparse = TRUE))
    rm(house)
    states$after <- paired()
}
conversion <- median(vapply(seq_len(pairs), function(k) timed_value(as(G, "matrix"))$seconds, 0))

labels <- c(fresh = "a fresh session", held = "holding 3e6 small objects",
            after = "after a sparse build of the house sales at 1 km")
rows <- vapply(names(states), function(s) {
    m <- states[[s]]
    ratio <- median(m[, "dge"] / m[, "base"])
    sprintf("| %s | %.3f s | %.3f s | %.3f s | %.2f | %s |", labels[[s]], median(m[, "base"]), median(m[, "dge"]),
            median(m[, "collector"]), ratio, if (ratio <= 1.3) "met" else "not met")
}, "")
out <- c("# moran_test() on a dense W of the Matrix package",
         "",
         made_by("bench/dense-matrix.R", paste("Matrix", packageVersion("Matrix"))),
         "",
         sprintf(paste("`moran_test(y, W)` with W the dense weights of %d uniform points, every pair linked",
                       "(%.0f MB), as a base R matrix and as a `dgeMatrix`, in three states of the session;",
                       "%d pairs each, the median of the pairs' ratios (goal: the dgeMatrix within 1.3 times",
                       "the base matrix's). \"Collector\": the garbage collector's time in the dgeMatrix's test",
                       "(`gc.time()`)."), n, as.numeric(object.size(W)) / 2^20, pairs),
         "",
         "| state | base matrix | dgeMatrix | of which the collector | ratio (median) | goal <= 1.3 |",
         "|---|---|---|---|---|---|",
         rows,
         "",
         sprintf(paste("Where the dgeMatrix's extra time goes: its conversion to a base matrix,",
                       "`as(W, \"matrix\")`, takes %.3f s (a copy of all its entries, as the dense path",
                       "works on base matrices), and the collector the time in the table above."), conversion))
writeLines(out, file.path(bench_dir, "dense-matrix.md"))
cat(out, sep = "\n")
