# One table of the benchmark, in its own R process: every method at every n
# (within its limit) for one k and one kind of threshold; the median of
# repeated runs. Usage: Rscript bench/time.R K KIND OUT.rds
args <- commandArgs(trailingOnly = TRUE)
k <- as.integer(args[1])
kind <- args[2]
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "methods.R"))

# QUORVEX_BENCH_SIZES (comma-separated) runs fewer sizes, for a quick look.
sizes <- as.numeric(strsplit(Sys.getenv("QUORVEX_BENCH_SIZES", "1000,2000,2500,5000,10000,20000"), ",")[[1]])
if (nzchar(Sys.getenv("QUORVEX_BENCH_NO_SPDEP"))) methods$spdep <- NULL
for (name in names(methods)) load_method(name)

# Bring this process's memory into use once, so that no method pays for the
# first touch of memory that the machine has not handed out yet.
warm <- matrix(0, max(sizes), max(sizes))
rm(warm)
invisible(gc())

# The methods take turns within each round of runs, so that a slow spell of
# the machine falls on all of them alike.
rows <- list()
for (n in sizes) {
    x <- bench_points(n, k)
    t <- bench_threshold(k, kind)
    reps <- if (n <= 2500) 7 else 5
    run <- Filter(function(name) n <= max_n(name, kind, k), names(methods))
    times <- matrix(NA_real_, reps, length(run), dimnames = list(NULL, run))
    for (r in seq_len(reps)) {
        for (name in run) {
            invisible(gc())
            start <- bench::hires_time()
            W <- methods[[name]](x, t)
            times[r, name] <- as.numeric(bench::hires_time() - start)
            rm(W)
        }
    }
    for (name in run) {
        rows[[length(rows) + 1]] <- data.frame(method = name, n = n, k = k, kind = kind,
                                               seconds = stats::median(times[, name]), reps = reps)
        message(sprintf("k = %d, %s, n = %5d, %-8s %8.3f s", k, kind, n, name,
                        stats::median(times[, name])))
    }
}
saveRDS(do.call(rbind, rows), args[3])
