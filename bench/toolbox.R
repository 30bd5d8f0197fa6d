# The statistics beyond Moran's I against their targets: join_counts() of a
# factor of 10 categories with 999 permutations at n = 1e5 against one
# moran_mc(nsim = 999) on the same W, and at n = 5000 against spdep's
# joincount.mc(); general_g_test() against spdep's globalG.test() at
# n = 5000. Writes bench/toolbox.md; the rows against spdep are left out
# without it.
# Usage: Rscript bench/toolbox.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

cores <- parallel::detectCores()
message(sprintf("%d cores", cores))
spdep <- requireNamespace("spdep", quietly = TRUE)
if (spdep) suppressPackageStartupMessages(invisible(loadNamespace("spdep")))
med <- function(v) stats::median(v)

# Uniform points in a square of n unit cells, the sparse W of the pairs
# within sqrt(30 / pi) cells (about 30 neighbours a point), a factor of 10
# categories that follow the first axis in part, and a non-negative
# variable with a trend.
uniform_case <- function(n) {
    set.seed(n)
    side <- sqrt(n)
    xy <- cbind(stats::runif(n, 0, side), stats::runif(n, 0, side))
    band <- pmin(10L, as.integer(xy[, 1] / side * 10) + 1L)
    shuffled <- sample.int(10L, n, TRUE)
    category <- ifelse(stats::runif(n) < 0.3, band, shuffled)
    list(W = spatial_weights(xy, sqrt(30 / pi), sparse = TRUE), f = factor(letters[category]),
         x = xy[, 1] / side + stats::rexp(n))
}

# `rounds` rounds of f() and then of its reference g(), in turn: the median
# times and the median of the rounds' ratios (f over g).
paired <- function(f, g, rounds) {
    t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("f", "g")))
    for (r in seq_len(rounds)) {
        set.seed(r)
        t[r, "f"] <- timed_value(f())$seconds
        set.seed(r)
        t[r, "g"] <- timed_value(g())$seconds
    }
    list(f = med(t[, "f"]), g = med(t[, "g"]), ratio = med(t[, "f"] / t[, "g"]))
}

rows <- character()
add <- function(case, reference, res, ratio, target) {
    message(sprintf("%s: %.2f s, %s %.2f s, %s", case, res$f, reference, res$g, ratio))
    rows <<- c(rows, sprintf("| %s | %.2f s | %s | %.2f s | %s | %s |", case, res$f, reference, res$g, ratio, target))
}

big <- uniform_case(1e5)
res <- paired(function() join_counts(big$f, big$W, nsim = 999),
              function() moran_mc(big$x, big$W, 999), 3)
add("join_counts(nsim = 999), 10 categories, n = 1e5", "moran_mc(nsim = 999)", res,
    sprintf("%.2f times", res$ratio), "at most 2 times")
rm(big)
invisible(gc())

if (spdep) {
    small <- uniform_case(5000)
    links <- small$W
    links@x[] <- 1
    lw <- spdep::mat2listw(as.matrix(links), style = "B")
    res <- paired(function() join_counts(small$f, small$W, nsim = 999),
                  function() spdep::joincount.mc(small$f, lw, 999), 3)
    add("join_counts(nsim = 999), 10 categories, n = 5000", "spdep::joincount.mc(nsim = 999)", res,
        sprintf("%.0f times faster", 1 / res$ratio), "at least 30 times faster")
    res <- paired(function() for (i in 1:20) general_g_test(small$x, links),
                  function() for (i in 1:20) spdep::globalG.test(small$x, lw), 3)
    res$f <- res$f / 20
    res$g <- res$g / 20
    add("general_g_test(), n = 5000", "spdep::globalG.test()", res, sprintf("%.0f times faster", 1 / res$ratio),
        "none")
}

versions <- c(if (spdep) paste("spdep", utils::packageVersion("spdep")))
lines <- c(
    "# Join counts and General G",
    "",
    made_by("bench/toolbox.R", versions),
    sprintf("The machine has %d cores; every call here runs in one process, without a future plan.", cores),
    "Each case runs in rounds, the call and then its reference in turn on the same data; a time is the",
    "median of its rounds, the ratio the median of the rounds' ratios. The points are uniform in a square of",
    "n unit cells, linked within sqrt(30 / pi) cells (about 30 neighbours a point); the factor's 10",
    "categories follow the first axis at 30 % of the points. spdep's join counts are on the same links",
    "(style \"B\"); its joincount.mc() tests the 10 same-category pairs, join_counts() all 55 pairs.",
    "",
    "| case | time | reference | its time | ratio | target |",
    "|---|---|---|---|---|---|",
    rows,
    if (!spdep) c("", "The rows against spdep are left out: spdep is not installed."))
writeLines(lines, file.path(bench_dir, "toolbox.md"))
