# The sparse W of many sections at once: 36 sections of 30,000 cells each
# (1.08e6 points) in the same unit square, so that their coordinates
# overlap, at about 30 neighbours a point. spatial_weights(group = ) against
# one W of the same points with the sections shifted apart along x (the
# same links, made in one build), and the grouped build under a plan of 4
# forked workers against one process. Each timing is paired with its
# reference in the same round, the bits checked; the figures are medians of
# the rounds' ratios. Runs niced; skipped, saying so, below 5 cores (4
# workers and the main process). Writes bench/groups-build.md.
# Usage: Rscript bench/groups-build.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))
invisible(tools::psnice(Sys.getpid(), 10L))

sections <- 36L
cells <- 30000L
reps <- 3L
cores <- parallel::detectCores()
message(sprintf("bench/groups-build.R: %d cores", cores))

set.seed(1)
xy <- matrix(stats::runif(2 * sections * cells), ncol = 2L)
section <- rep(seq_len(sections), each = cells)
threshold <- uniform_threshold(cells)
# The sections 2 apart along x: no link between two of them at this
# threshold, each section's block the same as in the grouped W.
apart <- cbind(xy[, 1] + 2 * (section - 1), xy[, 2])

grouped <- function() spatial_weights(xy, threshold, sparse = TRUE, group = section)
shifted <- function() spatial_weights(apart, threshold, sparse = TRUE)

med <- function(v) stats::median(v)
s <- function(v) sprintf("%.2f s", v)
targets <- character(0)
target <- function(what, goal, figure, met) {
    targets <<- c(targets, sprintf("| %s | %s | %s | %s |", what, goal, figure, if (met) "met" else "not met"))
    message(targets[length(targets)])
}

# ---- Grouped against shifted, one process ----------------------------------

t <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("grouped", "shifted")))
reference <- NULL
for (r in seq_len(reps)) {
    a <- timed_value(grouped())
    b <- timed_value(shifted())
    # The same links: W of the shifted points has the grouped W's bits.
    if (is.null(reference)) {
        stopifnot(identical(a$value@i, b$value@i), identical(a$value@p, b$value@p), identical(a$value@x, b$value@x))
        reference <- a$value
    }
    t[r, ] <- c(a$seconds, b$seconds)
    rm(a, b)
}
ratio <- med(t[, "grouped"] / t[, "shifted"])
links <- length(reference@x)
target(sprintf("36 sections of 30,000 cells, one process: grouped over shifted apart (%s against %s), the same bits",
               s(med(t[, "grouped"])), s(med(t[, "shifted"]))), "<= 1.1", sprintf("%.2f", ratio), ratio <= 1.1)
rows <- c(sprintf("| one process, `group =` | %s |", s(med(t[, "grouped"]))),
          sprintf("| one process, sections shifted apart | %s |", s(med(t[, "shifted"]))))

# ---- Under a plan of 4 forked workers ---------------------------------------

what <- "36 sections of 30,000 cells, 4 `multicore` workers: one process over the plan"
if (!requireNamespace("future", quietly = TRUE) || !future::supportsMulticore()) {
    targets <- c(targets, sprintf("| %s | >= 3 | not run: no future or no forked workers here | |", what))
} else if (cores < 5L) {
    targets <- c(targets, sprintf("| %s | >= 3 | not run: 4 workers and the main process need 5 cores; this machine has %d | |",
                                  what, cores))
    message(targets[length(targets)])
} else {
    future::plan(future::multicore, workers = 4L)
    invisible(future::value(lapply(1:4, function(i) future::future(quorvex::rcpp_spatial_weights(matrix(0, 1, 1), 1), seed = NULL))))
    p <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("plan", "alone")))
    for (r in seq_len(reps)) {
        a <- timed_value(grouped())
        old <- future::plan(future::sequential)
        b <- timed_value(grouped())
        future::plan(old)
        stopifnot(identical(a$value, reference), identical(b$value, reference))
        p[r, ] <- c(a$seconds, b$seconds)
        rm(a, b)
    }
    future::plan(future::sequential)
    speedup <- med(p[, "alone"] / p[, "plan"])
    target(sprintf("%s (%s against %s), the same bits", what, s(med(p[, "alone"])), s(med(p[, "plan"]))),
           ">= 3", sprintf("%.2f", speedup), speedup >= 3)
    rows <- c(rows, sprintf("| 4 `multicore` workers, `group =` | %s |", s(med(p[, "plan"]))))
}

# ---- groups-build.md -----------------------------------------------------------

lines <- c(
    "# The sparse W of many sections at once",
    "",
    sub("one thread\\.$", sprintf("%d cores, niced.", cores),
        made_by("bench/groups-build.R", c(paste("Matrix", utils::packageVersion("Matrix")),
                                          if (requireNamespace("future", quietly = TRUE))
                                              paste("future", utils::packageVersion("future"))))),
    "",
    sprintf(paste("36 sections of 30,000 uniform cells each in the same unit square (1.08e6 points, their",
                  "coordinates overlapping), threshold %.4g: %.1f neighbours a cell, %s links. Ratios are",
                  "medians of %d rounds' ratios, each timing paired with its reference in the same round."),
            threshold, links / (sections * cells), format(links, big.mark = ","), reps),
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    targets,
    "",
    "## Times (medians)",
    "",
    "| build | time |",
    "|---|---|",
    rows
)
writeLines(lines, file.path(bench_dir, "groups-build.md"))
cat(lines, sep = "\n")
