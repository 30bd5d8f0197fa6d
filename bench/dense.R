# The sparse W of dense neighbourhoods, against rgeoda's distance_weights():
# spData's house sales (25,357 points, Lucas County, metres) at 1 km, about
# 350 links a point, and 1e5 clustered points (500 clusters of 200 about
# uniform centres, a normal spread sigma = 0.002 each, threshold 3 sigma),
# about 180 links a point. For each: later calls (medians of the ratios of
# pairs, ours then rgeoda's), the first call of a fresh session (child
# processes, each timing its own first call), a session that holds 3e6
# small R objects against one that does not (pairs in this process), and
# the peak memory of a build of house and of 1e6 uniform points (30 links a
# point) in a fresh process, over the size of W; and where a later call's
# time goes, the collector's share and a profile's. Every timing is on one
# core (the process pinned to it, and so rgeoda's threads), but those of a
# plan: a later call under plan(multicore, 4) against one in one process,
# in a child process on all the cores (run the benchmark where no one else
# uses four of them), with where the plan's call spends its time. Writes
# bench/dense.md, with the figures of bench/baselines/dense.tsv (made by
# the baseline run on the code of c0097f0) beside them when it is there.
# Usage: Rscript bench/dense.R                    (the whole benchmark)
#        Rscript bench/dense.R baseline           (the same, its figures into bench/baselines/dense.tsv)
#        Rscript bench/dense.R once METHOD CASE   (one first call in a fresh session)
#        Rscript bench/dense.R peak CASE          (the peak memory of one build in a fresh session)
#        Rscript bench/dense.R plan CASE CORES    (4 forked workers against one process, on CORES)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))

# The points of a case, as an sf layer, and its threshold.
dense_case <- function(case) {
    x <- switch(case,
        house = sf::st_coordinates(sf::st_as_sf(spData::house)),
        clustered = {
            set.seed(7)
            centres <- matrix(stats::runif(1000), ncol = 2)
            centres[rep(seq_len(500), each = 200), ] + stats::rnorm(2e5, sd = 0.002)
        },
        uniform = uniform_points(1e6))
    threshold <- switch(case, house = 1000, clustered = 0.006, uniform = uniform_threshold(1e6))
    list(layer = sf::st_as_sf(as.data.frame(unname(x)), coords = 1:2), threshold = threshold)
}

allowed <- parallel::mcaffinity()
pin <- function() if (length(allowed)) invisible(parallel::mcaffinity(allowed[1L]))

methods <- list(
    quorvex = function(case) quorvex::spatial_weights(case$layer, case$threshold, sparse = TRUE),
    rgeoda = function(case) rgeoda::distance_weights(case$layer, dist_thres = case$threshold, power = 1,
                                                     is_inverse = TRUE)
)

# ---- In a fresh process -------------------------------------------------------

if (length(args) == 3L && args[1] == "once") {
    for (p in c("sf", args[2])) suppressPackageStartupMessages(invisible(loadNamespace(p)))
    case <- dense_case(args[3])
    pin()
    spent <- gc.time()[1L]
    start <- bench::hires_time()
    W <- methods[[args[2]]](case)
    cat(as.numeric(bench::hires_time() - start), gc.time()[1L] - spent, "\n")
    quit(save = "no")
}
if (length(args) == 2L && args[1] == "peak") {
    suppressPackageStartupMessages(invisible(loadNamespace("quorvex")))
    case <- dense_case(args[2])
    x <- sf::st_coordinates(case$layer)
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(W <- quorvex::spatial_weights(x, case$threshold, sparse = TRUE))[["elapsed"]]
    cat(vm_hwm() - before, utils::object.size(W), seconds, "\n")
    quit(save = "no")
}

# Later calls under plan(multicore, workers = 4) against one process (plan
# sequential), `reps` pairs after one call of each, on the cores given (a
# comma-separated list); then, of a call under the plan, the wall time of
# the session's steps (planning the parts, waiting for the workers, joining
# their columns) and each part's time in its worker. The session's steps
# and the workers' parts are timed by wrapping the package's functions in
# this process, whose forked workers inherit the wrappers.
if (length(args) == 3L && args[1] == "plan") {
    suppressPackageStartupMessages({
        invisible(loadNamespace("quorvex"))
        invisible(loadNamespace("future"))
    })
    invisible(parallel::mcaffinity(as.integer(strsplit(args[3], ",")[[1]])))
    case <- dense_case(args[2])
    x <- sf::st_coordinates(case$layer)
    build <- function() quorvex::spatial_weights(x, case$threshold, sparse = TRUE)
    alone <- function() {
        future::plan(future::sequential)
        timed_value(build())$seconds
    }
    forked <- function() {
        future::plan(future::multicore, workers = 4)
        timed_value(build())$seconds
    }
    invisible(c(alone(), forked()))
    t <- t(replicate(3, c(alone(), forked())))
    ns <- asNamespace("quorvex")
    spent <- new.env()
    parts_log <- tempfile("dense-parts-")
    wrapped <- list()
    for (f in c("cell_grid", "plan_parts", "send_pieces", "join_parts", "build_piece")) {
        wrapped[[f]] <- get(f, ns)
        timer <- eval(substitute(function(...) {
            start <- proc.time()[[3]]
            on.exit({
                took <- proc.time()[[3]] - start
                if (F == "build_piece") cat(took, "\n", file = parts_log, append = TRUE)
                else spent[[F]] <- took
            })
            wrapped[[F]](...)
        }, list(F = f)))
        unlockBinding(f, ns)
        assign(f, timer, ns)
    }
    future::plan(future::multicore, workers = 4)
    total <- timed_value(build())$seconds
    parts <- scan(parts_log, quiet = TRUE)
    cat(stats::median(t[, 1]), stats::median(t[, 2]), stats::median(t[, 1] / t[, 2]), total,
        spent$cell_grid + spent$plan_parts, spent$send_pieces, spent$join_parts, length(parts), max(parts),
        sum(parts), "\n")
    quit(save = "no")
}

# ---- The benchmark ---------------------------------------------------------

for (p in c("sf", "spData", "rgeoda", "quorvex")) {
    if (!requireNamespace(p, quietly = TRUE)) stop("bench/dense.R needs ", p, ", which is not installed")
    suppressPackageStartupMessages(invisible(loadNamespace(p)))
}
baseline_run <- identical(args, "baseline")
reps <- 3
med <- stats::median
figures <- list()
figure <- function(name, value) {
    figures[[name]] <<- value
    message(sprintf("%s: %.3f", name, value))
}
cores <- parallel::detectCores()
all_cores <- paste(if (length(allowed)) allowed else seq_len(cores), collapse = ",")
message(sprintf("%d cores; every timing on one", cores))
pin()

# Later calls: one of each first, then `reps` pairs.
later <- function(name, case) {
    for (m in methods) invisible(m(case))
    t <- t(replicate(reps, c(timed_value(methods$quorvex(case))$seconds,
                             timed_value(methods$rgeoda(case))$seconds)))
    W <- methods$quorvex(case)
    stopifnot(length(W@x) == round(methods$rgeoda(case)$mean_neighbors * nrow(W)))
    figure(paste0(name, "_links_per_point"), length(W@x) / nrow(W))
    figure(paste0(name, "_later_quorvex"), med(t[, 1]))
    figure(paste0(name, "_later_rgeoda"), med(t[, 2]))
    figure(paste0(name, "_later_ratio"), med(t[, 1] / t[, 2]))
}

# First calls: `reps` pairs of fresh sessions.
rscript <- file.path(R.home("bin"), "Rscript")
# Each gives its time and the collector's part of it.
once <- function(method, case) {
    out <- system2(rscript, c(file.path(bench_dir, "dense.R"), "once", method, case), stdout = TRUE)
    as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}
first <- function(name) {
    t <- t(replicate(reps, c(once("quorvex", name), once("rgeoda", name))))
    figure(paste0(name, "_first_quorvex"), med(t[, 1]))
    figure(paste0(name, "_first_rgeoda"), med(t[, 3]))
    figure(paste0(name, "_first_ratio"), med(t[, 1] / t[, 3]))
    first_collector[[name]] <<- med(t[, 2] / t[, 1])
}
first_collector <- list()

# A full session: each call with 3e6 small objects held, then without.
full <- function(name, case) {
    t <- t(replicate(reps, {
        junk <- as.list(seq_len(3e6))
        a <- timed_value(methods$quorvex(case))$seconds
        rm(junk)
        c(a, timed_value(methods$quorvex(case))$seconds)
    }))
    figure(paste0(name, "_full_quorvex"), med(t[, 1]))
    figure(paste0(name, "_full_ratio"), med(t[, 1] / t[, 2]))
}

# Where a later call's time goes: the collector's share (gc.time(), every
# collection, those R starts itself too) and, from a profile, the shares of
# the steps of the build (each with what it calls), of the routine's calls
# (the self time of run_batch(), where .Call() runs) and of the collections
# inside each step. A profile of one call, so shares within a few points.
where <- list()
time_parts <- function(name, case) {
    invisible(methods$quorvex(case))
    invisible(gc())
    spent <- gc.time()[1L]
    seconds <- timed_value(methods$quorvex(case))$seconds
    spent <- gc.time()[1L] - spent
    file <- tempfile(fileext = ".out")
    Rprof(file, interval = 0.005, gc.profiling = TRUE)
    invisible(methods$quorvex(case))
    Rprof(NULL)
    profile <- summaryRprof(file)
    unlink(file)
    share <- function(table, f, column) {
        f <- sprintf("\"%s\"", f)
        if (f %in% rownames(table)) table[f, column] / 100 else 0
    }
    steps <- c(planned = "grid_calls", run = "run_calls", "routine (run_batch's own)" = "run_batch",
               "rows in order (fill_rows)" = "fill_rows", "mirror (mirror_rows)" = "mirror_rows")
    parts <- vapply(steps, function(f) {
        share(profile$by.total, f, if (f == "run_batch") "self.pct" else "total.pct")
    }, 0)
    where[[name]] <<- c(seconds = seconds, collector = spent / seconds, parts)
}
# Under 4 forked workers, in a child process on all the cores: the ratio of
# one process's time to the plan's, and where a call under the plan goes.
under_plan <- list()
forked <- function(name) {
    v <- child_figures("dense.R", "plan", name, all_cores)
    figure(paste0(name, "_plan_quorvex"), v[2])
    figure(paste0(name, "_plan_ratio"), v[3])
    under_plan[[name]] <<- v
}
for (name in c("house", "clustered")) {
    case <- dense_case(name)
    later(name, case)
    time_parts(name, case)
    first(name)
    full(name, case)
    forked(name)
}

# The peaks and the build's time as the medians of `reps` fresh processes.
peak <- function(name) {
    v <- vapply(seq_len(reps), function(r) child_figures("dense.R", "peak", name), numeric(3))
    figure(paste0(name, "_peak_over_result"), med(v[1, ] / v[2, ]))
    figure(paste0(name, "_build_seconds"), med(v[3, ]))
}
for (name in c("house", "uniform")) peak(name)

values <- unlist(figures)
baseline_file <- file.path(bench_dir, "baselines", "dense.tsv")
if (baseline_run) {
    utils::write.table(data.frame(name = names(values), value = values), baseline_file,
                       sep = "\t", quote = FALSE, row.names = FALSE)
}
before <- if (file.exists(baseline_file)) {
    b <- utils::read.delim(baseline_file, colClasses = c("character", "numeric"))
    stats::setNames(b$value, b$name)
}

# ---- The report ----------------------------------------------------------

rows <- data.frame(
    what = c("links a point", "later call: quorvex (s)", "later call: rgeoda (s)",
             "later call: quorvex over rgeoda", "first call: quorvex (s)", "first call: rgeoda (s)",
             "first call: quorvex over rgeoda", "3e6 objects held: quorvex (s)",
             "3e6 objects held over none", "under 4 forked workers: quorvex (s)",
             "under 4 forked workers: ratio to one process"),
    key = c("links_per_point", "later_quorvex", "later_rgeoda", "later_ratio", "first_quorvex",
            "first_rgeoda", "first_ratio", "full_quorvex", "full_ratio", "plan_quorvex", "plan_ratio"),
    goal = c("", "", "", "<= 0.9", "", "", "<= 1.3", "", "<= 1.1", "", ">= 2.5"))
cell <- function(key) {
    now <- values[[key]]
    was <- if (!is.null(before) && key %in% names(before)) sprintf("%.2f", before[[key]]) else ""
    c(was, sprintf("%.2f", now))
}
table_of <- function(name) {
    lines <- vapply(seq_len(nrow(rows)), function(r) {
        v <- cell(paste0(name, "_", rows$key[r]))
        sprintf("| %s | %s | %s | %s |", rows$what[r], rows$goal[r], v[1], v[2])
    }, "")
    c("| figure | goal | before | now |", "|---|---|---|---|", lines)
}
where_of <- function(name) {
    v <- where[[name]]
    c(sprintf(paste("A later call of %.2f s, part by part (shares of its time); in a first call the",
                    "collector takes %.0f %% of its time:"), v[["seconds"]], 100 * first_collector[[name]]), "",
      "| part | share |", "|---|---|",
      sprintf("| %s | %.0f %% |", c("garbage collection (gc.time())", paste("profile:", names(v)[-(1:2)])),
              100 * v[-1L]))
}
# Where a call under the plan goes: the session's steps (shares of the
# call's wall time) and the parts in the workers.
plan_of <- function(name) {
    v <- under_plan[[name]]
    c(sprintf(paste("Under 4 forked workers (one process %.2f s), a call of %.2f s, part by part (the",
                    "session's wall time; the parts' time in their workers):"), v[1], v[4]), "",
      "| part | value |", "|---|---|",
      sprintf("| session: planning (grid and parts) | %.0f %% |", 100 * v[5] / v[4]),
      sprintf("| session: waiting for the workers | %.0f %% |", 100 * v[6] / v[4]),
      sprintf("| session: joining the parts' columns | %.0f %% |", 100 * v[7] / v[4]),
      sprintf("| parts | %d |", as.integer(v[8])),
      sprintf("| workers: longest part (s) | %.2f |", v[9]),
      sprintf("| workers: all parts over 4 (s) | %.2f |", v[10] / 4),
      sprintf("| workers: all parts over one process's call | %.2f |", v[10] / v[1]))
}
memory <- c("| figure | goal | before | now |", "|---|---|---|---|",
            vapply(c("house", "uniform"), function(name) {
                p <- cell(paste0(name, "_peak_over_result"))
                s <- cell(paste0(name, "_build_seconds"))
                c(sprintf("| %s: peak over W | <= before | %s | %s |", name, p[1], p[2]),
                  sprintf("| %s: that build's time (s) | %s | %s | %s |", name,
                          if (name == "uniform") "<= before" else "", s[1], s[2]))
            }, character(2)))
writeLines(c(
    "# Dense neighbourhoods against rgeoda",
    "",
    made_by("bench/dense.R", c(paste("rgeoda", utils::packageVersion("rgeoda")),
                               paste("sf", utils::packageVersion("sf")))),
    sprintf(paste("%d cores; every timing here runs on one (the process pinned to it, rgeoda's threads too),",
                  "but those under 4 forked workers, in a child process on all of them."), cores),
    "",
    "`spatial_weights(sparse = TRUE)` against `rgeoda::distance_weights(is_inverse = TRUE, power = 1)` on",
    "the same sf layer. Later calls: one call of each first, then 3 pairs (ours, rgeoda's), the median",
    "of the pairs' ratios. First calls: 3 pairs of fresh R sessions, each timing its own first call",
    "after loading its package and the data. 3e6 objects: 3 pairs in this process, a call while",
    "`as.list(seq_len(3e6))` is held and one after it is let go. Peak memory: the growth of a fresh",
    "process's peak resident size over its size before the build, over the size of W, median of 3",
    "processes. The column before holds the figures of `bench/baselines/dense.tsv`, made by",
    "`Rscript bench/dense.R baseline` on the code of c0097f0. Below each case's table, where a later",
    "call's time goes: the collector's share of one call (`gc.time()`, the collections that R starts",
    "itself as well as the package's), and the shares of a profile of another (interval 5 ms): each",
    "step with what it calls, the routine's calls as run_batch()'s own time. Under 4 forked workers:",
    "3 pairs of later calls in a child process, one under `plan(sequential)`, one under",
    "`plan(multicore, workers = 4)`, the median of the ratios of one process's time to the plan's; then,",
    "of one more call under the plan, the wall time of the session's steps, and each part's time in its",
    "worker (the sum over 4 is the best the workers could do, the longest part the least they must).",
    "",
    "## house sales, Lucas County (spData), 25,357 points at 1 km",
    "",
    table_of("house"),
    "",
    where_of("house"),
    "",
    plan_of("house"),
    "",
    "## 1e5 points in 500 clusters, sigma = 0.002, threshold 3 sigma",
    "",
    table_of("clustered"),
    "",
    where_of("clustered"),
    "",
    plan_of("clustered"),
    "",
    "## Peak memory of a build, fresh processes",
    "",
    memory), file.path(bench_dir, "dense.md"))
