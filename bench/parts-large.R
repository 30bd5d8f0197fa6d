# W in parts at ten million uniform points (about 3e8 links, W about 3.6 GB
# as a dgCMatrix) with 8 background sessions (`multisession`): the build
# (`spatial_weights(parts = )`), moran_test() of 10 variables and
# local_moran(nsim = 99) of one, each in a fresh R process, with its wall
# time, the session's peak growth beyond its inputs and its result, and each
# worker's peak against the largest part; and the figures for the paper
# sums: bytes a link on disk and the build's time a link. Writes
# bench/parts-large.md. Skipped, saying why, on fewer than 9 cores (8
# workers and the session) or with too little memory or disk.
# Usage: Rscript bench/parts-large.R [N]            (the whole benchmark; N = 1e7)
#        Rscript bench/parts-large.R STEP N FOLDER  (one step in a fresh process:
#                                                    build, moran or local)
# Run it under the machine's lock: flock /work/bench.lock nice Rscript bench/parts-large.R
#
# Glossary:
#   step    one measured call: the build, the global test or the local one.
#   growth  the rise of a process's peak resident memory (VmHWM, reset
#           through /proc/self/clear_refs) over its resident size just
#           before the step, when it already holds the step's inputs.
#   excess  the session's growth less the size of the step's result
#           (object.size()), which it must hold: what the target bounds.
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

workers <- 8L
steps <- c("build", "moran", "local")

# ---- Workers' memory ----------------------------------------------------------------

# Runs f() once on every worker of the plan and returns what each returns
# (a list), with its process id: the futures wait for one another at a
# barrier of files, so that none ends, and frees its worker for another,
# before all have started, which puts one on each worker.
on_every_worker <- function(f) {
    barrier <- tempfile("parts-large-barrier-")
    dir.create(barrier)
    on.exit(unlink(barrier, recursive = TRUE))
    futures <- lapply(seq_len(workers), function(i) future::future({
        value <- f()
        file.create(file.path(barrier, Sys.getpid()))
        waited <- 0
        while (length(list.files(barrier)) < count && waited < 120) {
            Sys.sleep(0.05)
            waited <- waited + 0.05
        }
        c(pid = Sys.getpid(), value)
    }, globals = list(f = f, barrier = barrier, count = workers), seed = NULL))
    out <- future::value(futures)
    pids <- vapply(out, function(o) o[["pid"]], 0)
    if (anyDuplicated(pids)) stop("bench/parts-large.R: the futures did not reach every worker")
    out[order(pids)]
}

# A worker's memory from /proc (Linux) and its R heap, in bytes: before a
# step, the resident size and the heap in use after a gc(), which also
# resets the heap's peak; after it, the peaks of both.
worker_reset <- function() {
    g <- gc(reset = TRUE)
    writeLines("5", "/proc/self/clear_refs")
    s <- readLines("/proc/self/status")
    c(rss = as.numeric(gsub("[^0-9]", "", s[startsWith(s, "VmRSS")])) * 1024, heap = sum(g[, 2L]) * 2^20)
}
worker_peak <- function() {
    s <- readLines("/proc/self/status")
    g <- gc()
    c(hwm = as.numeric(gsub("[^0-9]", "", s[startsWith(s, "VmHWM")])) * 1024,
      heap = sum(g[, which(colnames(g) == "max used") + 1L]) * 2^20)
}

# Address-space limits (prlimit, Linux) on the workers and on the session,
# far above what the targets allow: a step that would outgrow the machine,
# which others share, fails with an error of allocation in its process
# instead of calling in the kernel's killer of processes.
worker_cap <- 1.5e9
session_room <- 6e9
cap_memory <- function(pids, bytes) {
    for (pid in pids) {
        status <- system2("prlimit", c("--pid", format(pid, scientific = FALSE),
                                       sprintf("--as=%.0f", bytes)))
        if (status != 0) stop("bench/parts-large.R: prlimit could not limit process ", pid)
    }
}

# ---- What the session sends ------------------------------------------------------------

# Each call of the package's send_pieces() (through which every job under a
# plan goes) is recorded: its function and `shared`, which every future of
# the call is sent with its piece; they are alive during the call anyway,
# and their sizes are taken after it. sent_report() prints a line
# "sent: " for each call: its function's name, the bytes `shared`
# serialises to (into a file: no copy in memory), and for its three
# largest elements and, for an element that is a function, the objects of
# its environment (which serialise with it), their bytes.
sent <- list()
record_sent <- function() {
    ns <- asNamespace("quorvex")
    original <- get("send_pieces", envir = ns)
    recording <- function(box, fun, shared, ...) {
        sent[[length(sent) + 1L]] <<- list(fun = fun, shared = shared)
        original(box, fun, shared, ...)
    }
    unlockBinding("send_pieces", ns)
    assign("send_pieces", recording, envir = ns)
    lockBinding("send_pieces", ns)
}
serialised_bytes <- function(object) {
    file <- tempfile("parts-large-sent-")
    on.exit(unlink(file))
    con <- file(file, "wb")
    serialize(object, con)
    close(con)
    file.size(file)
}
sent_report <- function() {
    ns <- asNamespace("quorvex")
    for (s in sent) {
        name <- Filter(function(f) identical(get(f, envir = ns), s$fun), ls(ns))[1]
        parts <- vapply(s$shared, serialised_bytes, 0)
        largest <- utils::head(sort(parts, decreasing = TRUE), 3L)
        inner <- character(0)
        for (e in names(s$shared)[vapply(s$shared, is.function, NA)]) {
            env <- environment(s$shared[[e]])
            if (is.null(env) || isNamespace(env) || identical(env, globalenv())) next
            held <- vapply(ls(env, all.names = TRUE), function(v) serialised_bytes(get(v, envir = env)), 0)
            held <- utils::head(sort(held[held > 1e6], decreasing = TRUE), 4L)
            inner <- c(inner, sprintf("%s's environment: %s", e,
                                      paste(sprintf("%s %.0f MB", names(held), held / 1e6), collapse = ", ")))
        }
        cat(sprintf("sent: %s: shared %.0f MB to each future (%s)%s\n", name, serialised_bytes(s$shared) / 1e6,
                    paste(sprintf("%s %.0f MB", names(largest), largest / 1e6), collapse = ", "),
                    if (length(inner)) paste0("; ", paste(inner, collapse = "; ")) else ""))
    }
}

# ---- Where the session's peak is reached ------------------------------------------------

# The package's functions that each step's call passes through in the
# session, each wrapped to note the session's resident size and peak
# (from /proc, without a gc(), which would add to the time) when it starts
# and ends. phases_report() prints a line "phase: " for each: the rise of
# the peak while it ran (summed over its calls) and the resident size at
# its last end, both over the resident size before the call.
phase_functions <- list(
    build = c("cell_grid", "plan_split", "plan_pieces", "send_pieces", "write_manifest"),
    moran = c("parts_rows", "parts_prepare", "variable_pieces", "global_moments"),
    local = c("parts_rows", "parts_lag", "local_draws", "local_shared", "over_parts", "local_p_values",
              "local_result"))
phases <- new.env()
phases$rise <- phases$end <- list()
record_phases <- function(step, base) {
    ns <- asNamespace("quorvex")
    phases$base <- base
    for (name in phase_functions[[step]]) local({
        original <- get(name, envir = ns)
        this <- name
        noted <- function(...) {
            start <- vm_hwm()
            on.exit({
                phases$rise[[this]] <- c(phases$rise[[this]], 0)[1] + vm_hwm() - start
                phases$end[[this]] <- vm_rss() - phases$base
            })
            original(...)
        }
        unlockBinding(name, ns)
        assign(name, noted, envir = ns)
        lockBinding(name, ns)
    })
}
phases_report <- function() {
    for (name in names(phases$rise)) {
        cat(sprintf("phase: `%s()`: the peak rose %.0f MB while it ran; %.0f MB held when it ended\n", name,
                    phases$rise[[name]] / 1e6, phases$end[[name]] / 1e6))
    }
}

# ---- One step, in this fresh process ---------------------------------------------------

# Prints one line: the step's seconds, the session's growth, its R heap's
# peak growth, the sizes of its inputs and of its result, then for each
# worker its growth and its R heap's peak growth (over what it held after
# the last gc()), then the links and the bytes of the parts on disk and the
# size of the largest part file.
if (length(args) == 3L) {
    step <- match.arg(args[1], steps)
    n <- as.numeric(args[2])
    folder <- args[3]
    x <- uniform_points(n)
    threshold <- uniform_threshold(n)
    future::plan(future::multisession, workers = workers)
    started <- on_every_worker(function() {
        loadNamespace("quorvex")
        0
    })
    cap_memory(vapply(started, function(o) o[["pid"]], 0), worker_cap)
    call <- switch(step,
        build = {
            inputs <- list(x = x)
            function() spatial_weights(x, threshold, parts = folder, overwrite = TRUE)
        },
        moran = {
            Wp <- weights_parts(folder)
            set.seed(2)
            X <- (x[, 1] + x[, 2]) + matrix(stats::rnorm(n * 10), n, 10, dimnames = list(NULL, sprintf("v%d", 1:10)))
            inputs <- list(x = x, Wp = Wp, X = X)
            function() moran_test(X, Wp)
        },
        local = {
            Wp <- weights_parts(folder)
            set.seed(3)
            v <- x[, 1] + x[, 2] + stats::rnorm(n)
            inputs <- list(x = x, Wp = Wp, v = v)
            function() {
                set.seed(1)
                local_moran(v, Wp, nsim = 99)
            }
        })
    record_sent()
    cap_memory(Sys.getpid(), vm_bytes("VmSize") + session_room)
    before_workers <- on_every_worker(worker_reset)
    invisible(gc(reset = TRUE))
    heap_before <- sum(gc()[, 2L]) * 2^20
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    record_phases(step, before)
    # A step that fails still says what it sent.
    timed <- withCallingHandlers(timed_value(call()), error = function(e) {
        phases_report()
        sent_report()
    })
    grown <- vm_hwm() - before
    g <- gc()
    heap_grown <- sum(g[, which(colnames(g) == "max used") + 1L]) * 2^20 - heap_before
    after_workers <- on_every_worker(worker_peak)
    worker_growth <- mapply(function(a, b) a[["hwm"]] - b[["rss"]], after_workers, before_workers)
    worker_heap <- mapply(function(a, b) a[["heap"]] - b[["heap"]], after_workers, before_workers)
    Wp <- if (step == "build") timed$value else Wp
    sizes <- file.size(file.path(Wp$folder, Wp$parts$file))
    phases_report()
    sent_report()
    cat(timed$seconds, grown, heap_grown, as.numeric(utils::object.size(inputs)),
        as.numeric(utils::object.size(timed$value)), worker_growth, worker_heap,
        sum(Wp$parts$links), sum(sizes), max(sizes), nrow(Wp$parts), "\n")
    future::plan(future::sequential)
    quit(save = "no")
}

# ---- The whole benchmark ----------------------------------------------------------------

n <- if (length(args) == 1L) as.numeric(args[1]) else 1e7
# A smaller n (a trial run) writes its result into the temporary directory.
result_file <- if (n == 1e7) file.path(bench_dir, "parts-large.md") else file.path(tempdir(), "parts-large.md")
cores <- parallel::detectCores()
header <- c("# W in parts at ten million points", "",
            sub("one thread\\.$", sprintf("%d cores.", cores),
                made_by("bench/parts-large.R", c(paste("future", utils::packageVersion("future")),
                                                 paste("Matrix", utils::packageVersion("Matrix"))))),
            "")
# What a run at n needs, scaled from 1e7: about 8 GB of parts on disk, and
# the session's points and variables, the workers and the page cache that
# holds the parts as they are read, some 16 GB of memory.
need <- 16e9 * n / 1e7
meminfo <- readLines("/proc/meminfo")
available <- as.numeric(gsub("[^0-9]", "", meminfo[startsWith(meminfo, "MemAvailable")])) * 1024
disk <- as.numeric(system2("df", c("-B1", "--output=avail", shQuote(tempdir())), stdout = TRUE)[2])
why <- c(if (cores < workers + 1L) sprintf("%d workers and the session need %d cores; this machine has %d",
                                           workers, workers + 1L, cores),
         if (available < need) sprintf("it needs about %.0f GB of free memory; %.1f GB are available", need / 1e9,
                                       available / 1e9),
         if (disk < need) sprintf("it needs about %.0f GB of free disk for the parts; %.1f GB are free", need / 1e9,
                                  disk / 1e9))
if (length(why) || !requireNamespace("future", quietly = TRUE)) {
    why <- c(why, if (!requireNamespace("future", quietly = TRUE)) "it needs future, which is not installed")
    message("bench/parts-large.R: skipped: ", paste(why, collapse = "; "))
    writeLines(c(header, paste0("Not run: ", paste(why, collapse = "; "), ".")), result_file)
    quit(save = "no")
}

# Each step in a fresh process: its figures (the last line it prints), the
# lines of what it sent, or, where it failed, the last error it printed.
run_step <- function(step, folder) {
    errors <- tempfile("parts-large-err-")
    on.exit(unlink(errors))
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                    c(file.path(bench_dir, "parts-large.R"), step, format(n, scientific = FALSE),
                                      folder), stdout = TRUE, stderr = errors))
    sent <- sub("^sent: ", "", grep("^sent: ", out, value = TRUE))
    phase <- sub("^phase: ", "", grep("^phase: ", out, value = TRUE))
    if (!is.null(attr(out, "status"))) {
        err <- readLines(errors)
        first <- grep("^Error", err)
        why <- if (length(first)) paste(trimws(err[first[length(first)]:length(err)]), collapse = " ") else "no error printed"
        # future's post-mortem that follows is long and not needed here.
        return(list(failed = trimws(sub(" Post-mortem diagnostic.*$| Execution halted.*$", "", why)), sent = sent,
                    phase = phase))
    }
    list(figures = as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]]), sent = sent, phase = phase)
}

folder <- tempfile("parts-large-")
runs <- list()
for (step in steps) {
    message(sprintf("bench/parts-large.R: %s at n = %g", step, n))
    runs[[step]] <- run_step(step, folder)
    if (!is.null(runs[[step]]$failed)) message("  failed: ", runs[[step]]$failed)
    if (step == "build" && !is.null(runs$build$failed)) break
}
unlink(folder, recursive = TRUE)
if (!is.null(runs$build$failed)) stop("bench/parts-large.R: the build failed: ", runs$build$failed)

# The fields of a step's line, as the child prints them.
field <- function(f, what) {
    w <- seq_len(workers)
    switch(what, seconds = f[1], grown = f[2], heap = f[3], inputs = f[4], result = f[5],
           worker_growth = f[5 + w], worker_heap = f[5 + workers + w], links = f[6 + 2 * workers],
           disk = f[7 + 2 * workers], largest = f[8 + 2 * workers], parts = f[9 + 2 * workers])
}
build <- runs$build$figures
links <- field(build, "links")
largest <- field(build, "largest")
mb <- function(b) sprintf("%.0f MB", b / 1e6)
names_of <- c(build = "the build, `spatial_weights(x, threshold, parts = folder)`",
              moran = "`moran_test()` of 10 variables", local = "`local_moran(nsim = 99)` of one variable")

targets <- character(0)
rows <- character(0)
for (step in names(runs)) {
    f <- runs[[step]]$figures
    if (is.null(f)) {
        targets <- c(targets, sprintf("| %s | <= 1 GB; each worker <= 2 times its part | failed: %s | not met |",
                                      names_of[[step]], runs[[step]]$failed))
        rows <- c(rows, sprintf("| %s | failed | | | | | | | |", step))
        next
    }
    excess <- field(f, "grown") - field(f, "result")
    worst <- max(field(f, "worker_growth"))
    targets <- c(targets,
        sprintf("| %s: the session's peak growth beyond its inputs and result | <= 1 GB | %s | %s |", names_of[[step]],
                mb(excess), if (excess <= 1e9) "met" else "not met"),
        sprintf("| %s: the largest worker's growth over the largest part (%s) | <= 2 | %.2f | %s |", names_of[[step]],
                mb(largest), worst / largest, if (worst <= 2 * largest) "met" else "not met"))
    rows <- c(rows, sprintf("| %s | %.1f s | %s | %s | %s | %s | %s | %s to %s | %s |", step, field(f, "seconds"),
                            mb(field(f, "inputs")), mb(field(f, "result")), mb(field(f, "grown")),
                            mb(field(f, "heap")), mb(excess), mb(min(field(f, "worker_growth"))), mb(worst),
                            mb(max(field(f, "worker_heap")))))
}

lines <- c(header,
    sprintf("Uniform points in the unit square, threshold sqrt(30 / (pi n)), n = %s: %.0f links in %d parts",
            format(n, big.mark = ",", scientific = FALSE), links, field(build, "parts")),
    sprintf("of at most %d points (the default part size), %s on disk, the largest part file %s;",
            quorvex:::tuning("part_points"), mb(field(build, "disk")), mb(largest)),
    sprintf("`plan(multisession, workers = %d)`. Each step runs in a fresh R process (`Rscript`), its", workers),
    "workers started and the package loaded in them first; moran and local open the parts the build",
    "wrote with `weights_parts()`.",
    "",
    "How each figure is counted. The session's growth: its peak resident memory (`VmHWM` of",
    "/proc/self/status, reset by writing 5 to /proc/self/clear_refs just before the call) less its",
    "resident size just before, when it already holds the step's inputs: the points (`x`, the",
    "`object.size()` of the matrix), and for the tests the manifest and the variables (10 columns for",
    "moran_test(), one for local_moran()). Its result, which it must hold, is the `object.size()` of",
    "what the call returns (the manifest, the tests' table, the local values); the excess is the growth",
    "less the result. A worker's growth: its peak resident memory less its resident size after a",
    "`gc()`, both read by a future run on every worker (the futures wait for each other, so that each",
    "lands on a worker of its own) before and after the call, against the largest part file.",
    "",
    sprintf("The machine is shared: each worker runs under an address-space limit of %.1f GB (`prlimit`), the",
            worker_cap / 1e9),
    sprintf("session under its size before the call and %.0f GB more, far above what the targets allow, so that", session_room / 1e9),
    "a step that would outgrow the machine fails with an error of allocation, said below, instead of",
    "calling in the kernel's killer of processes.",
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    targets,
    "",
    "## The steps",
    "",
    "R heap: the growth of the peak of the R heap (`gc()`'s max used, reset before the call) of the",
    "session, and the largest of the workers'; the rest of a process's growth is memory outside R's",
    "heap (the package's C++ buffers, the allocator's and the page tables).",
    "",
    "| step | wall time | inputs | result | session's growth | its R heap | excess | workers' growth | largest worker R heap growth |",
    "|---|---|---|---|---|---|---|---|---|",
    rows,
    "",
    "## For the sums on paper",
    "",
    sprintf("%.1f bytes a link on disk; the build %.1f ns a link (%.2f s for %.0f links with %d workers);",
            field(build, "disk") / links, field(build, "seconds") / links * 1e9, field(build, "seconds"), links,
            workers),
    paste0(paste(vapply(intersect(c("moran", "local"), names(runs)), function(step) {
        f <- runs[[step]]$figures
        if (is.null(f)) sprintf("%s failed", names_of[[step]]) else
            sprintf("%s %.1f ns a link", names_of[[step]], field(f, "seconds") / links * 1e9)
    }, ""), collapse = "; "), "."),
    "",
    "## Where the session's peak is reached",
    "",
    "In each step's process, the package's functions that the call passes through, each noted when it",
    "starts and ends (the session's `VmHWM` and `VmRSS`, over its resident size before the call; a",
    "function called within another counts in both).",
    "",
    unlist(lapply(names(runs), function(step) sprintf("- %s: %s", step, runs[[step]]$phase))),
    "",
    "## What the session sends each future",
    "",
    "Every job under a plan goes through the package's `send_pieces()`: each future is sent the job's",
    "function, its piece and the job's `shared`. Recorded in each step's process (its `shared` kept, its",
    "size taken after the call by serialising it into a file); an element that is a function takes its",
    "environment with it.",
    "",
    unlist(lapply(names(runs), function(step) sprintf("- %s: %s", step, runs[[step]]$sent))),
    "")
writeLines(lines, result_file)
cat(lines, sep = "\n")
