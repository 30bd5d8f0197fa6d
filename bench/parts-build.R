# W in parts against the sparse W of one process: a million uniform points
# with about 30 neighbours each, built as parts (`spatial_weights(parts = )`)
# by 4 and 8 forked workers and by 4 background sessions, each timing
# followed by that of one process building the dgCMatrix in the same
# session; the main process's peak growth during a build in parts, in a
# fresh process; and the sizes that say what a machine holds and what
# crosses the network: bytes a link on disk, a part, and what each worker
# is sent. Writes bench/parts-build.md. Skipped, saying so, on fewer than 9
# cores (8 workers and the main process).
# Usage: Rscript bench/parts-build.R                 (the whole benchmark)
#        Rscript bench/parts-build.R peak WORKERS    (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

big_n <- 1e6

# One measurement in this fresh process: the growth of the peak resident
# memory of this (the main) process during a build in parts by forked
# workers, over the resident size just before it (which holds the points),
# and the bytes of the parts on disk.
if (length(args) == 2L && args[1] == "peak") {
    x <- uniform_points(big_n)
    threshold <- uniform_threshold(big_n)
    start_plan(future::multicore, as.integer(args[2]))
    folder <- tempfile("parts-bench-")
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    Wp <- spatial_weights(x, threshold, parts = folder)
    grown <- vm_hwm() - before
    cat(grown, sum(file.size(file.path(folder, Wp$parts$file))), "\n")
    unlink(folder, recursive = TRUE)
    quit(save = "no")
}

cores <- parallel::detectCores()
header <- c("# W in parts", "",
            sub("one thread\\.$", sprintf("%d cores.", cores),
                made_by("bench/parts-build.R", c(paste("future", utils::packageVersion("future")),
                                                 paste("Matrix", utils::packageVersion("Matrix"))))),
            "")
if (cores < 9L) {
    message(sprintf("bench/parts-build.R: skipped, 8 workers and the main process need 9 cores; this machine has %d",
                    cores))
    lines <- c(header, sprintf("Not run: 8 workers and the main process need 9 cores; this machine has %d.", cores))
    writeLines(lines, file.path(bench_dir, "parts-build.md"))
    quit(save = "no")
}
for (p in "future") {
    if (!requireNamespace(p, quietly = TRUE)) stop("bench/parts-build.R needs ", p, ", which is not installed")
}
reps <- 3
med <- function(v) stats::median(v)
s <- function(v) sprintf("%.2f s", v)
targets <- list()
target <- function(what, goal, figure, met) {
    targets[[length(targets) + 1L]] <<- sprintf("| %s | %s | %s | %s |", what, goal, figure,
                                                if (met) "met" else "not met")
    message(targets[[length(targets)]])
}

x <- uniform_points(big_n)
threshold <- uniform_threshold(big_n)
folder <- tempfile("parts-bench-")
parts <- function() spatial_weights(x, threshold, parts = folder, overwrite = TRUE)
# One process builds the dgCMatrix with the plan's workers left started: a
# part of work past any total keeps the sparse W in this process. Setting
# plan(sequential) and back again would stop and start background sessions
# between the timings, and the next build in parts would wait for them.
alone <- function() {
    old <- options(quorvex.part_work = Inf)
    on.exit(options(old))
    spatial_weights(x, threshold, sparse = TRUE)
}

# ---- The build ------------------------------------------------------------------

reference <- NULL
checksums <- NULL
rows <- character(0)
cases <- list(list("multicore", 4L, 3.5), list("multicore", 8L, 6), list("multisession", 4L, 3))
for (case in cases) {
    strategy <- switch(case[[1]], multicore = future::multicore, multisession = future::multisession)
    start_plan(strategy, case[[2]])
    t <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("parts", "alone")))
    for (r in seq_len(reps)) {
        a <- timed_value(parts())
        # The plan's workers stay started while one process builds.
        b <- timed_value(alone())
        if (is.null(reference)) {
            reference <- b$value
            stopifnot(identical(collect_weights(a$value), reference))
            checksums <- a$value$parts$checksum
        }
        stopifnot(identical(a$value$parts$checksum, checksums), identical(b$value, reference))
        t[r, ] <- c(a$seconds, b$seconds)
        Wp <- a$value
        rm(a, b)
    }
    future::plan(future::sequential)
    ratio <- med(t[, "alone"] / t[, "parts"])
    target(sprintf("n = 1e6, parts with %d `%s` workers against one process building the dgCMatrix (%s against %s)",
                   case[[2]], case[[1]], s(med(t[, "alone"])), s(med(t[, "parts"]))),
           sprintf(">= %g", case[[3]]), sprintf("%.2f", ratio), ratio >= case[[3]])
    rows <- c(rows, sprintf("| %d `%s` | %s | %s | %.2f |", case[[2]], case[[1]], s(med(t[, "parts"])),
                            s(med(t[, "alone"])), ratio))
}
links <- length(reference@x)
W_bytes <- as.numeric(utils::object.size(reference))
rm(reference)
invisible(gc())

# ---- Where the time goes ------------------------------------------------------

# A build with 4 forked workers, each piece's start and end in its worker
# written to a file (the pieces' function of the namespace wrapped, which a
# fork inherits), and the session's own steps timed apart: the grid, the
# split and the pieces, made as the build makes them. The rest of the time
# before the first piece starts is the reading of the points, their checks
# and the futures' launch. The wrapped function is kept under a name of its
# own: under the name of the namespace's, the wrapper in a worker would find
# itself and log each piece twice. The same parts built in this process without a
# plan give the parts' own overhead against the dgCMatrix of one process.
ns <- asNamespace("quorvex")
piece_log <- tempfile("piece-times-")
piece_builder <- ns$build_piece
timed_piece <- function(piece, shared, step = NULL, check = function() NULL) {
    began <- as.numeric(Sys.time())
    rows <- piece_builder(piece, shared, step, check)
    cat(sprintf("%.6f %.6f", began, as.numeric(Sys.time())), "\n", file = piece_log, append = TRUE)
    rows
}
unlockBinding("build_piece", ns)
assign("build_piece", timed_piece, ns)
start_plan(future::multicore, 4L)
began <- as.numeric(Sys.time())
invisible(parts())
ended <- as.numeric(Sys.time())
future::plan(future::sequential)
assign("build_piece", piece_builder, ns)
lockBinding("build_piece", ns)
spans <- utils::read.table(piece_log, col.names = c("start", "end"))
unlink(piece_log)
step_grid <- timed_value(ns$cell_grid(x, threshold))
step_split <- timed_value(ns$plan_split(x, step_grid$value, rep(FALSE, big_n), ns$tuning("part_points")))
# The pieces are made as they are sent; here all of them, one after another.
step_pieces <- timed_value({
    maker <- ns$plan_pieces(step_split$value, x, seq_along(step_split$value$rows), tempdir(), 4L)
    lapply(seq_len(maker$count), maker$make)
})
own <- c(step_grid$seconds, step_split$seconds, step_pieces$seconds)
rm(step_grid, step_split, step_pieces)
one_parts <- timed_value(parts())$seconds
one_alone <- timed_value(alone())$seconds
before <- min(spans$start) - began
breakdown <- c(
    sprintf("| session: reading and checking the points, the futures' launch | %.2f s |", before - sum(own)),
    sprintf("| session: cell_grid() | %.2f s |", own[1]),
    sprintf("| session: plan_split() | %.2f s |", own[2]),
    sprintf("| session: plan_pieces(), every piece's points copied (as each is sent) | %.2f s |", own[3]),
    sprintf("| workers: from the first piece's start to the last one's end (%d pieces of %.2f s on average, %.2f s in all) | %.2f s |",
            nrow(spans), mean(spans$end - spans$start), sum(spans$end - spans$start), max(spans$end) - min(spans$start)),
    sprintf("| session: the results gathered, the manifest written | %.2f s |", ended - max(spans$end)),
    sprintf("| the whole build with 4 workers | %.2f s |", ended - began),
    sprintf("| the same parts built in one process, without a plan | %.2f s |", one_parts),
    sprintf("| one process building the dgCMatrix | %.2f s |", one_alone))
message(paste(breakdown, collapse = "\n"))

# ---- Memory and sizes -------------------------------------------------------------

peaks <- character(0)
for (workers in c(4L, 8L)) {
    peak <- child_figures("parts-build.R", "peak", workers)
    target(sprintf("n = 1e6, parts with %d forked workers: peak growth of the main process over W's %.0f MB",
                   workers, W_bytes / 1e6), "<= 0.10", sprintf("%.3f", peak[1] / W_bytes), peak[1] / W_bytes <= 0.10)
    peaks <- c(peaks, sprintf("| %d `multicore` | %.0f MB | %.3f |", workers, peak[1] / 1e6, peak[1] / W_bytes))
}

# What a worker is sent: the pieces of a plan of 8 workers, as they are made
# in the session (the coordinates and indices of its parts' points and of
# those within two cells of them).
disk <- sum(file.size(file.path(Wp$folder, Wp$parts$file)))
per_link <- disk / links
per_part <- disk / nrow(Wp$parts)
split <- quorvex:::plan_split(x, quorvex:::cell_grid(x, threshold), rep(FALSE, big_n),
                                            quorvex:::tuning("part_points"))
maker <- quorvex:::plan_pieces(split, x, seq_along(split$rows), tempdir(), 8L * 2L)
sent <- sum(vapply(seq_len(maker$count), function(k) as.numeric(utils::object.size(maker$make(k))), 0))
rm(maker, split)
sent_per_point <- sent / big_n
back_per_part <- as.numeric(utils::object.size(Wp$parts[1, ]))
manifest_per_part <- as.numeric(utils::object.size(Wp$parts)) / nrow(Wp$parts)

# 1e9 points at 30 neighbours on N machines, from these figures.
n9 <- 1e9
links9 <- n9 * links / big_n
parts9 <- n9 / mean(Wp$parts$points)
scale <- function(N) {
    sprintf("| %d | %.0f GB | %.1f GB | %.0f | %.1f GB | %.2f MB |", N, links9 * per_link / N / 1e9,
            n9 * sent_per_point / N / 1e9, parts9 / N, n9 * 16 / 1e9, parts9 * back_per_part / 1e6)
}

lines <- c(header,
    "Ratios are medians of the rounds' ratios, each build in parts followed by one process building the",
    sprintf("dgCMatrix in the same session (%d rounds). Uniform points in the unit square, threshold", reps),
    sprintf("sqrt(30 / (pi n)): %.0f links at n = 1e6; W as a dgCMatrix takes %.0f MB. Every build's parts", links,
            W_bytes / 1e6),
    "have the same checksums, whatever the plan, and join into W `identical()` to one process's.",
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    unlist(targets),
    "",
    "## The build",
    "",
    "| plan | parts | one process, dgCMatrix | ratio (median) |",
    "|---|---|---|---|",
    rows,
    "",
    "Peak memory: in a fresh process, the plan's workers started first, the growth of the main process's",
    "peak resident memory (`VmHWM`) during the build in parts over its resident size before it (which holds",
    "the points), against the size of W as a dgCMatrix.",
    "",
    "| plan | peak growth | over W |",
    "|---|---|---|",
    peaks,
    "",
    "## Where the time of a build with 4 workers goes",
    "",
    "One build with 4 `multicore` workers, each piece timed in its worker; the session's steps timed",
    "apart, as the build makes them. A forked worker is a new process for each future, and its pieces",
    "take longer than the same parts in one process: its first writes copy the session's pages and its",
    "kernel time grows with them.",
    "",
    "| step | time |",
    "|---|---|",
    breakdown,
    "",
    "## What each machine holds and what crosses the network",
    "",
    sprintf("Measured at n = 1e6 with the default part size (%d points): %d parts, %.1f bytes a link on disk",
            quorvex:::tuning("part_points"), nrow(Wp$parts), per_link),
    sprintf("(the rows and the columns of W, 12 bytes a link each, and a few bytes a point), %.1f MB a part;", per_part / 1e6),
    sprintf("each worker is sent %.1f bytes a point of its parts (their coordinates and indices and those of", sent_per_point),
    sprintf("the points within two cells of them) and sends back %.0f bytes a part (its line of the", back_per_part),
    sprintf("manifest, %.0f bytes a part in the session). Scaled to 1e9 points at 30 neighbours, %.3g links:",
            manifest_per_part, links9),
    "",
    "| machines N | parts on each machine's share of the disk | sent to each machine | parts a machine | the session's points | back to the session |",
    "|---|---|---|---|---|---|",
    vapply(c(1L, 10L, 100L), scale, ""),
    "")
unlink(folder, recursive = TRUE)
writeLines(lines, file.path(bench_dir, "parts-build.md"))
cat(lines, sep = "\n")
