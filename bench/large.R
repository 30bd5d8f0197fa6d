# One call at n = 50000 (a 20 GB result), run by hand with `make bench-large`
# on a machine with enough memory; writes bench/large.md, which results.md
# includes. Peak memory is this fresh process's resident high-water mark.
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
n <- 50000
x <- bench_points(n, 2)
t <- bench_threshold(2, "sparse")
invisible(gc())
before <- vm_rss()
seconds <- system.time(W <- quorvex::rcpp_spatial_weights(x, t))[["elapsed"]]
peak <- vm_hwm()
stopifnot(identical(dim(W), c(50000L, 50000L)))
sums <- rowSums(W)
ok <- all(abs(sums[sums > 0] - 1) < 1e-12)
lines <- c(
    "## One large call, n = 50000",
    "",
    sprintf("Run once by hand (`make bench-large`) on %s: k = 2, threshold %g.", format(Sys.Date()), t),
    "",
    "| n | result | time | peak resident memory of the process | before the call | rows sum to one |",
    "|---|---|---|---|---|---|",
    sprintf("| %d | %.1f GB | %.1f s | %.1f GB (%.3f times the result) | %.2f GB | %s |",
            n, 8 * n^2 / 1e9, seconds, peak / 1e9, peak / (8 * n^2), before / 1e9, ok)
)
writeLines(lines, file.path(bench_dir, "large.md"))
cat(lines, sep = "\n")
