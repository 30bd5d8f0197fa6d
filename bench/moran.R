# The global tests on W at n = 5000: moran_test(), geary_test() and moran_mc()
# against spdep's moran.test(), geary.test() and moran.mc() on the same W
# (spdep's weights list built once, outside the timings), 1000 variables in
# one call against one computation of W, every pair linked against the
# moran_test() before the sparse path (bench/baselines/moran_before.R), the time of
# each path as W fills up, and the peak memory at n = 20000 on both paths,
# each in a fresh R process. Writes bench/moran.md.
# Usage: Rscript bench/moran.R                        (the whole benchmark)
#        Rscript bench/moran.R peak N THRESHOLD PATH  (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
source(file.path(bench_dir, "baselines", "moran_before.R"))

# Points as in the main benchmark, and a variable with a spatial trend.
moran_case <- function(n, threshold = bench_threshold(2, "sparse")) {
    x <- bench_points(n, 2)
    list(points = x, W = quorvex::rcpp_spatial_weights(x, threshold), y = x[, 1] + stats::rnorm(n))
}
# The test on a chosen path ("dense" or "sparse"), or on the one that
# moran_test() chooses (NULL).
on_path <- function(y, W, path) quorvex:::moran_test_impl(y, W, "greater", TRUE, "y", "W", path)

if (length(args) == 4L && args[1] == "peak") {
    case <- moran_case(as.numeric(args[2]), as.numeric(args[3]))
    path <- if (args[4] == "auto") NULL else args[4]
    share <- quorvex:::sampled_entries(case$W) / nrow(case$W)^2
    invisible(gc())
    # Reset the high-water mark to the current resident size (Linux).
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(res <- on_path(case$y, case$W, path))[["elapsed"]]
    cat(vm_hwm() - before, before, seconds, share, "\n")
    quit(save = "no")
}

have_spdep <- requireNamespace("spdep", quietly = TRUE)
if (have_spdep) suppressPackageStartupMessages(invisible(loadNamespace("spdep")))

n <- 5000
case <- moran_case(n)
W <- case$W
y <- case$y
share <- sum(W != 0) / n^2
# Bring the process's memory into use once (see bench/children/time.R).
warm <- matrix(0, n, n)
rm(warm)
invisible(gc())

# Each run of `ours` is followed by one of `reference`; `check` compares the
# two values of the first pair. The medians of each and of the ratios
# reference / ours.
paired <- function(reps, ours, reference, check = NULL) {
    t <- matrix(NA_real_, reps, 2)
    for (r in seq_len(reps)) {
        a <- timed_value(ours())
        b <- timed_value(reference())
        if (r == 1L && !is.null(check)) stopifnot(check(a$value, b$value))
        t[r, ] <- c(a$seconds, b$seconds)
    }
    c(ours = stats::median(t[, 1]), reference = stats::median(t[, 2]), ratio = stats::median(t[, 2] / t[, 1]))
}
same_test <- function(a, b) {
    fields <- function(t) c(t$statistic, t$p.value, t$estimate)
    isTRUE(all.equal(unname(fields(a)), unname(fields(b)), tolerance = 1e-10))
}

rows <- list()
add <- function(case, ours, reference, t, target) {
    rows[[length(rows) + 1L]] <<- sprintf("| %s | %s | %.3f s | %s | %.3f s | %s | %s |", case, ours, t[["ours"]],
                                          reference, t[["reference"]],
                                          if (t[["ratio"]] >= 1) sprintf("%.1f", t[["ratio"]]) else sprintf("%.2f", t[["ratio"]]),
                                          target)
    message(tail(rows, 1)[[1]])
}

if (have_spdep) {
    lw <- timed_value(spdep_mat2listw(W))
    listw_seconds <- lw$seconds
    lw <- lw$value
    add("one variable", "`moran_test(y, W)`", "`moran.test(y, lw)`",
        paired(5, function() quorvex::moran_test(y, W), function() spdep::moran.test(y, lw, zero.policy = TRUE),
               same_test), ">= 50")
}

X <- matrix(stats::rnorm(n * 1000), n) + case$points[, 1]
t <- paired(5, function() quorvex::moran_test(X, W),
            function() quorvex::rcpp_spatial_weights(case$points, bench_threshold(2, "sparse")))
t[["ratio"]] <- 1 / t[["ratio"]]
rows[[length(rows) + 1L]] <- sprintf("| 1000 variables | `moran_test(X, W)` | %.3f s | `rcpp_spatial_weights(points, 0.1)` | %.3f s | %.1f (quorvex / W) | <= 10 |",
                                     t[["ours"]], t[["reference"]], t[["ratio"]])
message(tail(rows, 1)[[1]])

if (have_spdep) {
    add("Geary's C", "`geary_test(y, W)`", "`geary.test(y, lw)`",
        paired(5, function() quorvex::geary_test(y, W), function() spdep::geary.test(y, lw, zero.policy = TRUE),
               same_test), ">= 50")
    same_draws <- function(a, b) {
        isTRUE(all.equal(a$res, b$res, tolerance = 1e-10)) && identical(a$parameter, b$parameter) &&
            identical(a$p.value, b$p.value)
    }
    add("999 permutations", "`moran_mc(y, W, 999)`", "`moran.mc(y, lw, 999)`",
        paired(3, function() { set.seed(1); quorvex::moran_mc(y, W, 999) },
               function() { set.seed(1); spdep::moran.mc(y, lw, 999, zero.policy = TRUE) }, same_draws),
        ">= 10")
}

full <- quorvex::rcpp_spatial_weights(case$points, Inf)
t <- paired(5, function() quorvex::moran_test(y, full), function() moran_test_before(y, full), same_test)
rm(full)
add("every pair linked", "`moran_test(y, W)`", "`moran_test()` before", t, ">= 1 (no slower)")

# The two paths as W fills up, one variable.
thresholds <- c(0.1, 0.18, 0.25, 0.35, 0.5, 0.75)
crossover <- vapply(thresholds, function(threshold) {
    Wt <- quorvex::rcpp_spatial_weights(case$points, threshold)
    t <- paired(3, function() on_path(y, Wt, "sparse"), function() on_path(y, Wt, "dense"), same_test)
    c(share = sum(Wt != 0) / n^2, t)
}, numeric(4))
faster <- crossover["ratio", ] > 1
crossing <- if (all(faster)) {
    "Here the sparse path is the faster one at every share above."
} else if (!any(faster)) {
    "Here the dense path is the faster one at every share above."
} else {
    last <- max(which(faster))
    sprintf("Here the sparse path is the faster one up to between %.1f %% and %.1f %% of the entries non-zero.",
            100 * crossover["share", last], 100 * crossover["share", last + 1L])
}
rm(W)
invisible(gc())

peak <- function(n, threshold, path) child_figures("moran.R", "peak", n, threshold, path)
# The two paths at n = 20000 with 3 % of the pairs linked, the sparse one
# near its limit, and the dense one with every pair linked at smaller n.
peaks <- list(
    list("sparse", 20000, 0.1, peak(20000, 0.1, "auto")),
    list("dense", 20000, 0.1, peak(20000, 0.1, "dense")),
    list("sparse, near its limit", 20000, 0.17, peak(20000, 0.17, "auto")),
    list("dense", 2000, Inf, peak(2000, Inf, "auto")),
    list("dense", 3000, Inf, peak(3000, Inf, "auto")),
    list("dense", 4000, Inf, peak(4000, Inf, "auto")))
for (p in peaks) {
    message(sprintf("n = %d, %s: %.2f s, %.0f MB beyond W (%.2f W)", p[[2]], p[[1]], p[[4]][3], p[[4]][1] / 1e6,
                    p[[4]][1] / (8 * p[[2]]^2)))
}

lines <- c(
    "# Global tests",
    "",
    made_by("bench/moran.R", c(paste("Matrix", utils::packageVersion("Matrix")), "R's reference BLAS")),
    "Uniform random points in the unit square, k = 2, n = 5000, threshold 0.1",
    sprintf("(%.1f %% of the entries of W non-zero); the variable is the first coordinate plus standard normal",
            100 * share),
    "noise. Both sides get the same W from `rcpp_spatial_weights()`, spdep as its weights list,",
    if (have_spdep) sprintf("built once by `mat2listw(W, style = \"W\")` in %.2f s, outside the timings. The first pair of runs of", listw_seconds)
    else "which is not installed here. The first pair of runs of",
    "each row agrees to 1e-10 on every field (the permutations: on `res`, and exactly on the rank and",
    "p-value, from the same seed). Each timing is followed by its reference; the ratio is the median of",
    "the ratios of the pairs (5 pairs, 3 for the permutations), reference over quorvex unless said.",
    "",
    "## Time at n = 5000",
    "",
    "| case | quorvex | time | reference | time | ratio | target |",
    "|---|---|---|---|---|---|---|",
    unlist(rows),
    "",
    "## The two paths as W fills up (n = 5000, one variable, 3 pairs)",
    "",
    "The tests take the sparse path when a twelfth of W's entries or fewer are non-zero (estimated",
    "from about 2^18 entries in whole columns, then counted in the copy), the dense one above that.",
    crossing,
    "The limit is set by memory, which on the sparse path grows with the non-zero entries: near the",
    "limit it takes the most of the memory table below.",
    "",
    "| threshold | non-zero entries | sparse path | dense path | dense / sparse |",
    "|---|---|---|---|---|",
    sprintf("| %.2f | %.1f %% | %.3f s | %.3f s | %.1f |", thresholds, 100 * crossover["share", ],
            crossover["ours", ], crossover["reference", ], crossover["ratio", ]),
    "",
    "## Memory, one variable, each in a fresh R process",
    "",
    "Growth of the peak resident memory (`VmHWM`) during the call, over the resident size just before",
    "it, which holds W, the points and the variable.",
    "",
    "| path | n | threshold | non-zero entries | W | resident before the call | growth during the call | time |",
    "|---|---|---|---|---|---|---|---|",
    vapply(peaks, function(p) {
        w_bytes <- 8 * p[[2]]^2
        sprintf("| %s | %d | %s | %.1f %% | %.0f MB | %.0f MB | %.1f MB (%.2f W) | %.2f s |", p[[1]], p[[2]],
                format(p[[3]]), 100 * p[[4]][4], w_bytes / 1e6, p[[4]][2] / 1e6, p[[4]][1] / 1e6,
                p[[4]][1] / w_bytes, p[[4]][3])
    }, "")
)
writeLines(lines, file.path(bench_dir, "moran.md"))
cat(lines, sep = "\n")
