# The tests of spatial autocorrelation under a future plan against one
# process, side by side in each round: local_moran(nsim = 999) at n = 1e5
# and 1e6 with 4 workers, at 1e5 with 6 workers against rgeoda's
# local_moran() on its default 6 threads, moran_test() of 1000 variables
# at n = 1e5 with 4 workers, and every test at n = 5000 with 4 workers,
# where the work is too small to split. Writes bench/parallel-stat.md; a
# case that needs more cores than the machine has, or a peer that is not
# installed, is skipped, saying why.
# Usage: Rscript bench/parallel-stat.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages({
    library(quorvex)
    library(future)
})

cores <- parallel::detectCores()
message(sprintf("%d cores", cores))
have <- function(p) requireNamespace(p, quietly = TRUE)
geoda <- have("rgeoda")
if (geoda) suppressPackageStartupMessages(invisible(loadNamespace("rgeoda")))
med <- function(v) stats::median(v)

# Uniform points in a square of n unit cells, the sparse W of the pairs
# within sqrt(30 / pi) cells (about 30 neighbours a point) and a variable
# with a trend and noise.
uniform_case <- function(n) {
    set.seed(n)
    side <- sqrt(n)
    xy <- cbind(stats::runif(n, 0, side), stats::runif(n, 0, side))
    list(W = spatial_weights(xy, sqrt(30 / pi), sparse = TRUE), x = (xy[, 1] + xy[, 2]) / side + stats::rnorm(n))
}

# The plan of `workers` workers of `kind`, its workers started and quorvex
# loaded in them (a worker of multisession loads it with the first piece it
# is sent, which a user pays once a session).
use_plan <- function(kind, workers) {
    if (kind == "sequential") return(invisible(plan(sequential)))
    plan(kind, workers = workers)
    invisible(value(lapply(seq_len(workers), function(i) future(loadNamespace("quorvex")))))
}

# `rounds` rounds of f() in one process and under the plan, in turns, each
# time `times` calls (a call of a few ms alone is timed mostly by the
# machine's noise): the times of one call and the median of the rounds'
# ratios (one process over the plan); the results must be identical, but
# for `same = FALSE` (moran_mc(), whose draws under a plan are the
# streams').
paired <- function(f, kind, workers, rounds, same = TRUE, times = 1) {
    t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("one", "plan")))
    calls <- function() {
        for (i in seq_len(times)) value <- f()
        value
    }
    for (r in seq_len(rounds)) {
        use_plan("sequential")
        set.seed(r)
        one <- timed_value(calls())
        use_plan(kind, workers)
        set.seed(r)
        many <- timed_value(calls())
        use_plan("sequential")
        if (same) stopifnot(identical(one$value, many$value))
        t[r, ] <- c(one$seconds, many$seconds) / times
        rm(one, many)
    }
    list(one = med(t[, "one"]), plan = med(t[, "plan"]), speedup = med(t[, "one"] / t[, "plan"]))
}

rows <- list()
add <- function(case, kind, workers, res, target) {
    rows[[length(rows) + 1L]] <<- data.frame(case = case, plan = sprintf("%s, %d", kind, workers),
                                            one = res$one, plan_s = res$plan, speedup = res$speedup,
                                            target = target, stringsAsFactors = FALSE)
    message(sprintf("%s, %s %d: one process %.2f s, plan %.2f s, %.2f times", case, kind, workers, res$one,
                    res$plan, res$speedup))
}
skipped <- character()
skip <- function(why) {
    skipped <<- c(skipped, why)
    message("skipped: ", why)
}

# ---- n = 5000: too small to split ---------------------------------------------

small <- uniform_case(5000)
X <- small$x + matrix(stats::rnorm(5000 * 10, sd = 0.5), 5000, 10)
if (cores >= 4) {
    for (kind in c("multicore", "multisession")) {
        add("local_moran(nsim = 999), n = 5000", kind, 4,
            paired(function() local_moran(small$x, small$W, 999), kind, 4, 5, times = 3), "at most 1.2 times one process")
        add("local_g(nsim = 999), n = 5000", kind, 4,
            paired(function() local_g(small$x, small$W, 999), kind, 4, 5, times = 3), "at most 1.2 times one process")
        add("moran_test() of 10 variables, n = 5000", kind, 4,
            paired(function() moran_test(X, small$W), kind, 4, 9, times = 20), "at most 1.2 times one process")
        add("geary_test() of 10 variables, n = 5000", kind, 4,
            paired(function() geary_test(X, small$W), kind, 4, 9, times = 20), "at most 1.2 times one process")
        add("moran_mc(nsim = 999), n = 5000", kind, 4,
            paired(function() moran_mc(small$x, small$W, 999), kind, 4, 5, same = FALSE, times = 3),
            "at most 1.2 times one process")
    }
} else {
    skip(sprintf("n = 5000 with 4 workers: the machine has %d cores", cores))
}
rm(small, X)

# ---- n = 1e5 -------------------------------------------------------------------

big <- uniform_case(1e5)
if (cores >= 4) {
    for (kind in c("multicore", "multisession")) {
        add("local_moran(nsim = 999), n = 1e5", kind, 4,
            paired(function() local_moran(big$x, big$W, 999), kind, 4, 3), "at least 3 times faster")
    }
} else {
    skip(sprintf("local_moran() at n = 1e5 with 4 workers: the machine has %d cores", cores))
}

if (cores >= 6 && geoda) {
    gw <- geoda_weights(big$W)
    t <- matrix(NA_real_, 3, 2, dimnames = list(NULL, c("quorvex", "rgeoda")))
    use_plan("multicore", 6)
    for (r in 1:3) {
        set.seed(r)
        t[r, "quorvex"] <- timed_value(local_moran(big$x, big$W, 999))$seconds
        t[r, "rgeoda"] <- timed_value(rgeoda::local_moran(gw, data.frame(x = big$x), 999))$seconds
    }
    use_plan("sequential")
    geoda_row <- list(quorvex = med(t[, 1]), rgeoda = med(t[, 2]), ratio = med(t[, 1] / t[, 2]))
    message(sprintf("n = 1e5, 6 workers: quorvex %.2f s, rgeoda %.2f s, %.3f times", geoda_row$quorvex,
                    geoda_row$rgeoda, geoda_row$ratio))
    rm(gw)
} else {
    geoda_row <- NULL
    skip(if (!geoda) "against rgeoda: rgeoda is not installed" else
        sprintf("against rgeoda at 6 workers: the machine has %d cores", cores))
}

if (cores >= 4) {
    X <- big$x + matrix(stats::rnorm(1e5 * 1000, sd = 0.5), 1e5, 1000)
    add("moran_test() of 1000 variables, n = 1e5", "multicore", 4,
        paired(function() moran_test(X, big$W), "multicore", 4, 3), "at least 3 times faster")
    rm(X)
} else {
    skip(sprintf("moran_test() of 1000 variables with 4 workers: the machine has %d cores", cores))
}
rm(big)
invisible(gc())

# ---- n = 1e6 -------------------------------------------------------------------

if (cores >= 4) {
    million <- uniform_case(1e6)
    add("local_moran(nsim = 999), n = 1e6", "multicore", 4,
        paired(function() local_moran(million$x, million$W, 999), "multicore", 4, 2), "at least 3 times faster")
    rm(million)
} else {
    skip(sprintf("local_moran() at n = 1e6 with 4 workers: the machine has %d cores", cores))
}

# ---- parallel-stat.md ----------------------------------------------------------

table <- do.call(rbind, rows)
versions <- c(paste("future", utils::packageVersion("future")),
              if (geoda) paste("rgeoda", utils::packageVersion("rgeoda")))
lines <- c(
    "# The tests under a future plan",
    "",
    sub(", one thread.$", ".", made_by("bench/parallel-stat.R", versions)),
    sprintf("The machine has %d cores. Each case runs in rounds, one process and then the plan in turn on the", cores),
    "same data; a time is the median of its rounds, the speed-up the median of the rounds' ratios (one process",
    "over the plan; below 1 the plan is slower). The plan's workers are started, and quorvex loaded in them,",
    "before the rounds. Every result under a plan is `identical()` to one process's, but for `moran_mc()`,",
    "whose simulations under a plan draw from streams of their own.",
    "",
    "| case | plan, workers | one process | under the plan | speed-up | target |",
    "|---|---|---|---|---|---|",
    sprintf("| %s | %s | %.2f s | %.2f s | %.2f | %s |", table$case, table$plan, table$one, table$plan_s,
            table$speedup, table$target),
    "")
if (!is.null(geoda_row)) {
    lines <- c(lines,
               "## Against rgeoda at n = 1e5",
               "",
               "`local_moran(x, W, 999)` under `plan(multicore, workers = 6)` against `rgeoda::local_moran()` on its",
               "default 6 threads, the same links, in turns; target: at most 0.15 times rgeoda's time.",
               "",
               "| quorvex, 6 workers | rgeoda, 6 threads | quorvex / rgeoda |",
               "|---|---|---|",
               sprintf("| %.2f s | %.2f s | %.3f |", geoda_row$quorvex, geoda_row$rgeoda, geoda_row$ratio),
               "")
}
if (length(skipped)) lines <- c(lines, "Skipped:", "", paste("-", skipped), "")
writeLines(lines, file.path(bench_dir, "parallel-stat.md"))
