# quorvex under a future plan against one process: the sparse W of a
# million uniform points (time with 4 and 8 forked workers and 4 background
# sessions, and the peak memory of the main process in a fresh process),
# and a few thousand points, which must not pay for the plan. Each timing
# under a plan is followed by that of one process in the same session; the
# figures are medians of the rounds' ratios. Writes bench/parallel.md.
# Usage: Rscript bench/parallel.R                      (the whole benchmark)
#        Rscript bench/parallel.R peak STRATEGY WORKERS (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

big_n <- 1e6

# One measurement in this fresh process: the growth of the peak resident
# memory of this (the main) process during a build of the sparse W under the
# plan, over the resident size just before it (which holds the points), the
# size of the result and the time.
if (length(args) == 3L && args[1] == "peak") {
    x <- uniform_points(big_n)
    threshold <- uniform_threshold(big_n)
    start_plan(switch(args[2], multicore = future::multicore, multisession = future::multisession),
               as.integer(args[3]))
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(W <- spatial_weights(x, threshold, sparse = TRUE))[["elapsed"]]
    cat(vm_hwm() - before, utils::object.size(W), seconds, "\n")
    quit(save = "no")
}

for (p in c("future", "future.apply")) {
    if (!requireNamespace(p, quietly = TRUE)) stop("bench/parallel.R needs ", p, ", which is not installed")
}
cores <- parallel::detectCores()
message(sprintf("bench/parallel.R: %d cores", cores))
reps <- 3
med <- function(v) stats::median(v)
s <- function(v) sprintf("%.2f s", v)

targets <- list()
target <- function(what, goal, figure, met) {
    targets[[length(targets) + 1L]] <<- sprintf("| %s | %s | %s | %s |", what, goal, figure,
                                                if (met) "met" else "not met")
    message(targets[[length(targets)]])
}
skipped <- function(what, goal, why) {
    targets[[length(targets) + 1L]] <<- sprintf("| %s | %s | not run: %s | |", what, goal, why)
    message(targets[[length(targets)]])
}
# A case with `workers` workers needs a core for each and one for the main
# process.
enough_cores <- function(workers) cores > workers

# ---- The sparse W ------------------------------------------------------------

# The sparse W of a million points under plans of 4 and 8 forked workers and
# of 4 background sessions: in each round a build under the plan, then one in
# this process (the plan kept, its split turned off by a part_work too large
# to reach, the path that one process takes), the bits checked the same. Then
# the main process's peak memory in fresh processes, and 5000 points, which
# are not split: under a plan of 4 sessions against no plan at all, in blocks
# (switching the plan restarts the sessions) of many builds each.
sparse_cases <- function() {
    x <- uniform_points(big_n)
    threshold <- uniform_threshold(big_n)
    build <- function() spatial_weights(x, threshold, sparse = TRUE)
    alone <- function() {
        old <- options(quorvex.part_work = Inf)
        on.exit(options(old))
        build()
    }
    reference <- NULL
    rows <- character(0)
    cases <- list(list("multicore", 4L, 3), list("multicore", 8L, 5), list("multisession", 4L, 2.5))
    for (case in cases) {
        what <- sprintf("n = 1e6, %d `%s` workers: one process over the plan", case[[2]], case[[1]])
        goal <- sprintf(">= %g", case[[3]])
        if (case[[1]] == "multicore" && !future::supportsMulticore()) {
            skipped(what, goal, "forked workers are not supported here")
            next
        }
        if (!enough_cores(case[[2]])) {
            skipped(what, goal, sprintf("%d workers and the main process need %d cores; this machine has %d",
                                        case[[2]], case[[2]] + 1L, cores))
            next
        }
        start_plan(switch(case[[1]], multicore = future::multicore, multisession = future::multisession),
                   case[[2]])
        t <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("plan", "alone")))
        for (r in seq_len(reps)) {
            a <- timed_value(build())
            b <- timed_value(alone())
            if (is.null(reference)) reference <- b$value
            stopifnot(identical(a$value, reference), identical(b$value, reference))
            t[r, ] <- c(a$seconds, b$seconds)
            rm(a, b)
        }
        future::plan(future::sequential)
        ratio <- med(t[, "alone"] / t[, "plan"])
        target(sprintf("%s (%s against %s), the same bits", what, s(med(t[, "alone"])), s(med(t[, "plan"]))),
               goal, sprintf("%.2f", ratio), ratio >= case[[3]])
        rows <- c(rows, sprintf("| %d `%s` | %s | %s | %.2f |", case[[2]], case[[1]], s(med(t[, "plan"])),
                                s(med(t[, "alone"])), ratio))
    }
    links <- length(reference@x)
    rm(reference)
    invisible(gc())

    peaks <- character(0)
    for (case in list(list("multicore", 4L), list("multisession", 4L))) {
        what <- sprintf("n = 1e6, 4 `%s` workers: peak memory of the main process beyond the points, over the result",
                        case[[1]])
        if (!enough_cores(case[[2]]) || (case[[1]] == "multicore" && !future::supportsMulticore())) {
            skipped(what, "<= 2.5", "too few cores or no forked workers")
            next
        }
        peak <- child_figures("parallel.R", "peak", case[[1]], case[[2]])
        target(sprintf("%s's %.0f MB", what, peak[2] / 1e6), "<= 2.5", sprintf("%.2f", peak[1] / peak[2]),
               peak[1] / peak[2] <= 2.5)
        peaks <- c(peaks, sprintf("| 4 `%s` | %.0f MB | %.0f MB | %.2f | %s |", case[[1]], peak[1] / 1e6,
                                  peak[2] / 1e6, peak[1] / peak[2], s(peak[3])))
    }

    small_n <- 5000
    xs <- uniform_points(small_n, 5)
    ts <- uniform_threshold(small_n)
    small <- function() spatial_weights(xs, ts, sparse = TRUE)
    what <- sprintf("n = 5000, 4 `multisession` workers: the plan over no plan")
    small_ratio <- NA
    if (enough_cores(4L)) {
        block <- function() med(vapply(1:15, function(i) timed_value(small())$seconds, 0))
        pairs <- t(vapply(seq_len(reps), function(r) {
            future::plan(future::sequential)
            alone <- block()
            start_plan(future::multisession, 4L)
            c(plan = block(), alone = alone)
        }, c(plan = 0, alone = 0)))
        future::plan(future::sequential)
        small_ratio <- med(pairs[, "plan"] / pairs[, "alone"])
        target(sprintf("%s (%s against %s)", what, s(med(pairs[, "plan"])), s(med(pairs[, "alone"]))),
               "<= 1.2", sprintf("%.2f", small_ratio), small_ratio <= 1.2)
    } else {
        skipped(what, "<= 1.2", sprintf("4 workers and the main process need 5 cores; this machine has %d", cores))
    }

    c("## The sparse W",
      "",
      sprintf("`spatial_weights(x, threshold, sparse = TRUE)` on uniform random points in the unit square with"),
      "the threshold sqrt(30 / (pi n)), about 30 neighbours a point. Under a plan each worker tiles, runs and",
      "assembles the columns of W of a part of space; the main process joins them. One process is the",
      "same session with the split turned off (`options(quorvex.part_work = Inf)`), so that both use the",
      "workers' plan and differ only in the split; every W is checked `identical()` to the first.",
      sprintf("In each of %d rounds the build under the plan is followed by the one in one process.", reps),
      sprintf("n = 1e6 has %.0f links.", links),
      "",
      "| plan | under the plan | one process | ratio (median) |",
      "|---|---|---|---|",
      rows,
      "",
      "Peak memory: in a fresh process, the plan's workers started first, the growth of the main process's",
      "peak resident memory (`VmHWM`) during the build over its resident size before it (which holds the",
      "points); forked workers' memory is their own.",
      "",
      "| plan | peak growth | result | over the result | time |",
      "|---|---|---|---|---|",
      peaks,
      "")
}

sparse_lines <- sparse_cases()

# ---- The local statistics and the tests of many variables --------------------

# (the cases of the statistics under a plan go here, each section a function
# returning its lines of parallel.md, as sparse_cases() does)

# ---- parallel.md ----------------------------------------------------------------

lines <- c(
    "# quorvex under a future plan",
    "",
    sub("one thread\\.$", sprintf("%d cores.", cores),
        made_by("bench/parallel.R", c(paste("future", utils::packageVersion("future")),
                                      paste("Matrix", utils::packageVersion("Matrix"))))),
    "",
    "Ratios are medians of the rounds' ratios, each timing paired with its reference in the same run.",
    "A case that needs more cores than the machine has (a core for each worker and one for the main",
    "process) is skipped, and says so.",
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    unlist(targets),
    "",
    sparse_lines
)
writeLines(lines, file.path(bench_dir, "parallel.md"))
cat(lines, sep = "\n")
