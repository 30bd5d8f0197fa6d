# Where the time of a call goes, run by hand (R_LIBS=build/lib Rscript
# bench/profile.R [SIZES]) for the figures of bench/profile.md: the steps of
# the bridge and the kernel (bench/cpp/profile.cpp) on fresh memory backed three
# ways, the page backing alone in 1, 2 and 4 threads, the kernel on warm
# memory in 4 kB and in huge pages, and the floor's own steps. Every call on
# fresh memory is followed at once by the floor, matrix(0, n, n), as in the
# end-to-end tables. Prints the medians as
# markdown tables and saves every round in profile.rds in the session's
# temporary directory.
bench_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "helpers", "methods.R"))
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.numeric(strsplit(args[1], ",")[[1]]) else c(2000, 10000, 20000)

source_with_package("profile.cpp")

# Seconds of f(), after a collection.
timed <- function(f) {
    invisible(gc())
    start <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - start)
}
floor_seconds <- function(n) timed(function() matrix(0, n, n))

rows <- list()
add <- function(...) rows[[length(rows) + 1]] <<- data.frame(...)
for (n in sizes) {
    k <- 2
    x <- bench_points(n, k)
    warm <- list(small = warm_matrix(n, FALSE), huge = warm_matrix(n, TRUE))
    message(sprintf("n = %d: warm matrices, %.0f and %.0f MB in huge pages", n,
                    attr(warm$small, "huge_mb"), attr(warm$huge, "huge_mb")))
    for (kind in c("sparse", "all")) {
        t <- bench_threshold(k, kind)
        for (r in seq_len(if (n <= 10000) 7 else 5)) {
            call <- timed(function() quorvex::rcpp_spatial_weights(x, t))
            add(n = n, kind = kind, round = r, what = "call", step = "total", seconds = call,
                floor = floor_seconds(n))
            for (backing in c("populate", "huge", "fault")) {
                invisible(gc())
                s <- bridge_steps(x, t, backing)
                add(n = n, kind = kind, round = r, what = paste("bridge", backing),
                    step = names(s), seconds = unname(s), floor = floor_seconds(n))
            }
            for (backing in c("fault", "huge")) {
                invisible(gc())
                s <- floor_steps(n, backing, 0)
                add(n = n, kind = kind, round = r, what = paste("floor", backing),
                    step = names(s), seconds = unname(s), floor = NA)
            }
            for (threads in c(1, 2, 4)) {
                invisible(gc())
                s <- backing_threads(n, threads)
                add(n = n, kind = kind, round = r, what = sprintf("backing, %d thread%s", threads,
                                                                  if (threads > 1) "s" else ""),
                    step = "total", seconds = s, floor = floor_seconds(n))
            }
            for (pages in names(warm)) {
                s <- warm_steps(x, t, warm[[pages]])
                add(n = n, kind = kind, round = r, what = paste("warm", pages), step = names(s),
                    seconds = unname(s), floor = NA)
            }
        }
        message(sprintf("n = %d, %s done", n, kind))
    }
    rm(warm)
    invisible(gc())
}
rounds <- do.call(rbind, rows)
saveRDS(rounds, file.path(tempdir(), "profile.rds"))

# Medians by case and step, and for the totals on fresh memory the median of
# the per-pair ratios to the floor (the floor's own steps are not paired).
rounds$ratio <- ifelse(rounds$step == "total", rounds$seconds / rounds$floor, NA)
key <- unique(rounds[, c("n", "kind", "what", "step")])
key$median <- mapply(function(n, kind, what, step)
    median(rounds$seconds[rounds$n == n & rounds$kind == kind & rounds$what == what & rounds$step == step]),
    key$n, key$kind, key$what, key$step)
key$over_floor <- mapply(function(n, kind, what, step)
    median(rounds$ratio[rounds$n == n & rounds$kind == kind & rounds$what == what & rounds$step == step]),
    key$n, key$kind, key$what, key$step)
key$floor <- mapply(function(n, kind, what)
    median(rounds$floor[rounds$n == n & rounds$kind == kind & rounds$what == what]),
    key$n, key$kind, key$what)
for (kind in c("sparse", "all")) {
    cat(sprintf("\n### k = 2, t = %s\n\n", format(bench_threshold(2, kind))))
    cat("| n | what | step | seconds | ns per entry | floor right after (s) | total / floor |\n")
    cat("|---|---|---|---|---|---|---|\n")
    s <- key[key$kind == kind, ]
    for (i in seq_len(nrow(s))) {
        if (s$step[i] == "huge_mb") {
            cat(sprintf("| %d | %s | in huge pages | %.0f MB | | | |\n", s$n[i], s$what[i], s$median[i]))
            next
        }
        cat(sprintf("| %d | %s | %s | %.4f | %.2f | %s | %s |\n", s$n[i], s$what[i], s$step[i], s$median[i],
                    s$median[i] * 1e9 / s$n[i]^2,
                    if (is.na(s$floor[i]) || s$step[i] != "total") "" else sprintf("%.4f", s$floor[i]),
                    if (is.na(s$over_floor[i])) "" else sprintf("%.2f", s$over_floor[i])))
    }
}
