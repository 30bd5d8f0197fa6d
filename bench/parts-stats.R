# The statistics on W in parts against the same statistics on the dgCMatrix
# W in one process, side by side in each round: with 8 forked workers,
# local_moran(nsim = 999) at n = 1e6, moran_test() of 1000 variables and
# bivariate_moran() of all pairs of 200 features at n = 1e5; in one process,
# every function on parts at n = 5000. Where the parts run under a plan, the
# time that stays in the session (all but the passes over the parts, which
# the workers share) is measured too. Writes bench/parts-stats.md; below 8
# cores the cases of 8 workers are skipped, saying why.
# Usage: nice Rscript bench/parts-stats.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages({
    library(quorvex)
    library(future)
})

cores <- parallel::detectCores()
message(sprintf("%d cores", cores))
med <- function(v) stats::median(v)

# Uniform points in a square of n unit cells with about 30 neighbours a
# point: the dgCMatrix W, W in parts of at most `part_points` points and a
# variable with a trend and noise.
uniform_case <- function(n, part_points = 2^16) {
    set.seed(n)
    side <- sqrt(n)
    xy <- cbind(stats::runif(n, 0, side), stats::runif(n, 0, side))
    threshold <- sqrt(30 / pi)
    old <- options(quorvex.part_points = part_points)
    on.exit(options(old))
    list(W = spatial_weights(xy, threshold, sparse = TRUE), Wp = spatial_weights(xy, threshold, parts = TRUE),
         x = (xy[, 1] + xy[, 2]) / side + stats::rnorm(n))
}

use_plan <- function(workers) {
    if (workers == 1L) return(invisible(plan(sequential)))
    plan(multicore, workers = workers)
    invisible(value(lapply(seq_len(workers), function(i) future(loadNamespace("quorvex")))))
}

# The seconds spent within the passes over the parts (over_parts(), and
# variable_pieces() of the global tests' variables), in the session,
# waiting for the workers or reading the parts itself: the rest of a call's
# time is the session's own.
in_parts <- 0
for (name in c("over_parts", "variable_pieces")) local({
    ns <- asNamespace("quorvex")
    original <- get(name, envir = ns)
    timed <- function(...) {
        start <- bench::hires_time()
        on.exit(in_parts <<- in_parts + as.numeric(bench::hires_time() - start))
        original(...)
    }
    unlockBinding(name, ns)
    assign(name, timed, envir = ns)
    lockBinding(name, ns)
})

# `rounds` rounds of f(W) on the dgCMatrix W in one process and f(Wp) on
# the parts under `workers` workers, in turns, each `times` calls: the
# medians of the times of one call, of the rounds' ratios (the dgCMatrix
# over the parts) and of the session's own time on parts; the results must
# agree to a relative 1e-12 (the same seed before each).
paired <- function(f, case, workers, rounds, times = 1) {
    t <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("matrix", "parts", "session")))
    calls <- function(W) {
        for (i in seq_len(times)) {
            set.seed(1)
            value <- f(W)
        }
        value
    }
    for (r in seq_len(rounds)) {
        use_plan(1L)
        one <- timed_value(calls(case$W))
        use_plan(workers)
        in_parts <<- 0
        many <- timed_value(calls(case$Wp))
        use_plan(1L)
        stopifnot(isTRUE(all.equal(many$value, one$value, tolerance = 1e-12)))
        t[r, ] <- c(one$seconds, many$seconds, many$seconds - in_parts) / times
        rm(one, many)
    }
    list(matrix = med(t[, "matrix"]), parts = med(t[, "parts"]), session = med(t[, "session"]),
         ratio = med(t[, "matrix"] / t[, "parts"]))
}

rows <- list()
add <- function(what, workers, res, target) {
    rows[[length(rows) + 1L]] <<- data.frame(case = what, workers = workers, matrix = res$matrix,
                                            parts = res$parts, session = res$session, ratio = res$ratio,
                                            target = target, stringsAsFactors = FALSE)
    message(sprintf("%s, %d workers: dgCMatrix %.2f s, parts %.2f s (session %.2f s), %.2f times", what, workers,
                    res$matrix, res$parts, res$session, res$ratio))
}
skipped <- character()
skip <- function(why) {
    skipped <<- c(skipped, why)
    message("skipped: ", why)
}

# ---- n = 5000, one process ------------------------------------------------------

small <- uniform_case(5000)
X <- small$x + matrix(stats::rnorm(5000 * 10, sd = 0.5), 5000, 10, dimnames = list(NULL, sprintf("v%d", 1:10)))
within <- "parts at most 1.3 times the dgCMatrix (ratio at least 0.77)"
each <- list(
    list("moran_test() of 10 variables", function(W) moran_test(X, W), 20),
    list("geary_test() of 10 variables", function(W) geary_test(X, W), 20),
    list("moran_mc(nsim = 999)", function(W) moran_mc(small$x, W, 999)$p.value, 3),
    list("local_moran(nsim = 999)", function(W) local_moran(small$x, W, 999), 3),
    list("local_moran(y = , nsim = 999)", function(W) local_moran(small$x, W, 999, y = X[, 1]), 3),
    list("local_g(nsim = 999)", function(W) local_g(small$x, W, 999), 3),
    list("local_g(star = TRUE, nsim = 999)", function(W) local_g(small$x, W, 999, star = TRUE), 3),
    list("bivariate_moran() of 10 features", function(W) bivariate_moran(X, W), 20),
    list("spatial_lag() of 10 variables", function(W) spatial_lag(W, X), 20),
    list("moran_plot()", function(W) moran_plot(small$x, W, plot = FALSE), 20))
for (e in each) add(paste0(e[[1]], ", n = 5000"), 1L, paired(e[[2]], small, 1L, 5, times = e[[3]]), within)
rm(small, X)
invisible(gc())

# ---- n = 1e5 and 1e6, 8 workers -------------------------------------------------

if (cores >= 8) {
    big <- uniform_case(1e5, 2^12)
    X <- big$x + matrix(stats::rnorm(1e5 * 1000, sd = 0.5), 1e5, 1000)
    add("moran_test() of 1000 variables, n = 1e5", 8L, paired(function(W) moran_test(X, W), big, 8L, 3),
        "at least 5 times faster")
    Y <- X[, 1:200]
    colnames(Y) <- sprintf("f%d", 1:200)
    rm(X)
    add("bivariate_moran() of 200 features, n = 1e5", 8L, paired(function(W) bivariate_moran(Y, W), big, 8L, 3),
        "at least 4 times faster")
    rm(big, Y)
    invisible(gc())
    million <- uniform_case(1e6)
    add("local_moran(nsim = 999), n = 1e6", 8L,
        paired(function(W) local_moran(million$x, W, 999), million, 8L, 2), "at least 6 times faster")
    rm(million)
} else {
    skip(sprintf("the cases of 8 workers: the machine has %d cores", cores))
}

# ---- parts-stats.md ----------------------------------------------------------------

table <- do.call(rbind, rows)
lines <- c(
    "# The statistics on W in parts",
    "",
    sub(", one thread.$", ".", made_by("bench/parts-stats.R", paste("future", utils::packageVersion("future")))),
    sprintf("The machine has %d cores. Each case runs in rounds: the statistic on the dgCMatrix W in one", cores),
    "process, then on the same W in parts (`spatial_weights(parts = TRUE)`: at n = 1e5 parts of at most 4096",
    "points, 25 parts; otherwise the default part size, 2^16 points, one part at n = 5000, 16 at 1e6) under",
    "`plan(multicore, workers = 8)` or, for 1 worker, in one process, on the same data and seed. A time is",
    "the median of its rounds, the ratio the median of the rounds' ratios (the dgCMatrix's time over the",
    "parts'; above 1 the parts are faster). \"Session\" is the part of the time on parts spent outside the",
    "passes over the parts, which the workers share: what stays in the session. Every result on parts",
    "equals the dgCMatrix's to a relative 1e-12. Parts of at most 32 MB in all are kept by the process that",
    "read them, between the passes of a statistic and from one call to the next.",
    "",
    "| case | workers | dgCMatrix, one process | parts | of which in the session | ratio | target |",
    "|---|---|---|---|---|---|---|",
    sprintf("| %s | %d | %.3f s | %.3f s | %.3f s | %.2f | %s |", table$case, table$workers, table$matrix,
            table$parts, table$session, table$ratio, table$target),
    "")
if (length(skipped)) lines <- c(lines, "Skipped:", "", paste("-", skipped), "")
writeLines(lines, file.path(bench_dir, "parts-stats.md"))
