# One table of the benchmark, in its own R process: every method at every n
# (within its limit) for one k and one kind of threshold; medians of repeated
# runs. Each quorvex call is followed at once by the floor, matrix(0, n, n),
# so that the two meet the machine's memory in the same state, and the table
# takes the median of these per-pair ratios.
# Run by bench/results.R. Usage: Rscript bench/children/time.R K KIND OUT.rds
args <- commandArgs(trailingOnly = TRUE)
k <- as.integer(args[1])
kind <- args[2]
# bench/, of which this script is in a subfolder.
bench_dir <- dirname(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "helpers", "methods.R"))

# QUORVEX_BENCH_SIZES (comma-separated) runs fewer sizes, for a quick look.
sizes <- as.numeric(strsplit(Sys.getenv("QUORVEX_BENCH_SIZES", "1000,2000,2500,5000,10000,20000"), ",")[[1]])
if (nzchar(Sys.getenv("QUORVEX_BENCH_NO_SPDEP"))) methods$spdep <- NULL
for (name in names(methods)) load_method(name)

# Bring this process's memory into use once, so that no method pays for the
# first touch of memory that the machine has not handed out yet.
warm <- matrix(0, max(sizes), max(sizes))
rm(warm)
invisible(gc())

timed <- function(f) {
    invisible(gc())
    start <- bench::hires_time()
    W <- f()
    as.numeric(bench::hires_time() - start)
}

# Rounds: the pairs of quorvex and the floor in every one, the slower
# methods in the first few only; within a round the methods take turns, so
# that a slow spell of the machine falls on all of them alike.
others <- setdiff(names(methods), c("quorvex", "floor"))
rows <- list()
for (n in sizes) {
    x <- bench_points(n, k)
    t <- bench_threshold(k, kind)
    reps <- if (n <= 2500) 9 else if (n <= 10000) 7 else 5
    run <- Filter(function(name) n <= max_n(name, kind, k), others)
    times <- matrix(NA_real_, reps, 2 + length(run), dimnames = list(NULL, c("quorvex", "floor", run)))
    for (r in seq_len(reps)) {
        times[r, "quorvex"] <- timed(function() methods$quorvex(x, t))
        times[r, "floor"] <- timed(function() methods$floor(x, t))
        if (r <= 5) for (name in run) times[r, name] <- timed(function() methods[[name]](x, t))
    }
    pair_ratio <- stats::median(times[, "quorvex"] / times[, "floor"])
    for (name in colnames(times)) {
        v <- times[!is.na(times[, name]), name]
        rows[[length(rows) + 1]] <- data.frame(method = name, n = n, k = k, kind = kind,
                                               seconds = stats::median(v), reps = length(v),
                                               over_floor = if (name == "quorvex") pair_ratio else NA)
        message(sprintf("k = %d, %s, n = %5d, %-8s %8.3f s", k, kind, n, name, stats::median(v)))
    }
    message(sprintf("k = %d, %s, n = %5d, quorvex / floor %.2f (median of %d pairs)", k, kind, n, pair_ratio, reps))
}
saveRDS(do.call(rbind, rows), args[3])
