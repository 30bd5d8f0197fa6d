# Interrupts: SIGINT during a long call must reach the caller's
# tryCatch(interrupt = ) at once, from inside the call, and leave the session
# able to compute, with the result's memory gone.

# Calls call() and sends this process SIGINT delay seconds later from a
# background shell. Returns when the signal was sent, caught and when the call
# ended (seconds since the epoch; NA for what did not happen), and whether the
# interrupt was raised by rcpp_spatial_weights() itself (as its innermost
# R frame, not from R code that it runs). A signal that comes after the call
# is waited for, so that it cannot land later.
interrupt_during <- function(call, delay) {
    stamp <- tempfile()
    on.exit(unlink(stamp))
    raised <- NA
    caught <- NA
    ended <- NA
    system(sprintf("(sleep %.3f; date +%%s.%%N > %s; kill -INT %d) >/dev/null 2>&1 &",
                   delay, shQuote(stamp), Sys.getpid()))
    tryCatch(withCallingHandlers({
        call()
        ended <- as.numeric(Sys.time())
        Sys.sleep(delay + 10)
    }, interrupt = function(c) {
        calls <- sys.calls()
        raised <<- identical(calls[[length(calls) - 1L]][[1]], quote(rcpp_spatial_weights))
    }), interrupt = function(c) caught <<- as.numeric(Sys.time()))
    c(sent = as.numeric(readLines(stamp)), caught = caught, ended = ended, raised = raised)
}

# interrupt_during() again while the signal comes after the call has ended,
# or within its last 50 ms, past its last poll (R then takes the interrupt
# at once after the call), each time fraction of that call's duration after
# its start: the call takes a different time on each run. Also again when
# the interrupt was raised by R code that the call runs while R allocates
# the result, which is sound but not what is tested here. At most three
# attempts.
interrupt_at <- function(call, delay, fraction) {
    for (attempt in 1:3) {
        started <- as.numeric(Sys.time())
        r <- interrupt_during(call, delay)
        if (is.na(r[["ended"]]) && r[["raised"]]) break
        if (!is.na(r[["ended"]]) && r[["sent"]] < r[["ended"]] - 0.05) break
        if (!is.na(r[["ended"]])) delay <- fraction * (r[["ended"]] - started)
    }
    c(r, delay = delay, attempts = attempt)
}

# The lines "case ..." that a child printed, as a table with these columns,
# once it has ended well and printed nothing but those and lines that begin
# with one of `also`: no blank line from R's interrupt, no "Execution
# halted". Its whole output comes with them, as `info`.
child_cases <- function(out, columns, also = character()) {
    info <- paste(out, collapse = "\n")
    expect_identical(attr(out, "status"), 0L, info = info)
    own <- startsWith(out, "case ")
    for (prefix in also) own <- own | startsWith(out, prefix)
    expect_identical(out[!own], character(0))
    list(cases = read.table(text = out[startsWith(out, "case ")], col.names = columns), info = info)
}

# In this process, so that the sanitizer and valgrind runs see the C++ code
# unwind from the poll, for an interrupt and for a time limit.
test_that("an interrupted call, or one out of time, stops, and the session computes on", {
    skip_unless_signals()
    small <- matrix(runif(100), 50)
    expected <- rcpp_spatial_weights(small, 0.3)
    # A call that lasts two seconds or so, whatever slows this run down (the
    # sanitizers, valgrind), of at most 12000 points (1.15 GB) with many
    # axes, so that its time goes to the distances more than to the memory.
    # R notices a time limit up to half a second after it has run out, so
    # the call must outlast a quarter of its time by more than that. Its
    # time is the faster of two calls: one slowed by other work on the
    # machine, or by the first touch of fresh memory, would give a limit
    # that a call at full speed finishes within.
    for (n in c(1000, 2000, 4000, 8000, 12000)) {
        x <- matrix(runif(64 * n), n)
        took <- system.time(rcpp_spatial_weights(x, Inf))[["elapsed"]]
        if (took > 2) break
    }
    invisible(gc())
    took <- min(took, system.time(rcpp_spatial_weights(x, Inf))[["elapsed"]])
    invisible(gc())
    r <- interrupt_at(function() rcpp_spatial_weights(x, Inf), took / 2, 1 / 2)
    info <- paste(names(r), r, collapse = " ")
    expect_true(is.na(r[["ended"]]), info = info)
    expect_identical(r[["raised"]], 1, info = info)
    expect_identical(rcpp_spatial_weights(small, 0.3), expected)

    out_of_time <- tryCatch({
        setTimeLimit(elapsed = took / 4, transient = TRUE)
        rcpp_spatial_weights(x, Inf)
        "finished"
    }, error = function(e) conditionMessage(e), interrupt = function(c) "interrupt",
    finally = setTimeLimit())
    expect_identical(out_of_time, "reached elapsed time limit", info = paste("a full call took", took))
    expect_identical(rcpp_spatial_weights(small, 0.3), expected)
})

test_that("SIGINT stops a long call within 0.3 s, early, midway and late, and leaks nothing", {
    skip_unless_signals(child = TRUE)
    skip_if(as.numeric(sub("\\D+(\\d+).*", "\\1", grep("^MemAvailable", readLines("/proc/meminfo"),
                                                          value = TRUE))) < 6e6,
            "less than 6 GB available")
    out <- run_child(c(
        paste("interrupt_during <-", paste(deparse(interrupt_during), collapse = "\n")),
        paste("interrupt_at <-", paste(deparse(interrupt_at), collapse = "\n")),
        'n <- 20000',
        'x <- matrix(runif(2 * n), n)',
        'small <- matrix(runif(100), 50)',
        'expected <- rcpp_spatial_weights(small, 0.3)',
        'call <- function() rcpp_spatial_weights(x, Inf)',
        'full <- function() { invisible(gc()); system.time(call())[["elapsed"]] }',
        'took <- min(full(), full())',
        'cat("full", took, "\\n")',
        # Early is while the result's pages are backed (a second or more for
        # 3.2 GB), midway and late are half and 80 % of a full call.
        'cases <- list(early = c(0.15, 0), midway = c(took / 2, 1 / 2), late = c(took * 0.8, 0.8))',
        'for (label in names(cases)) {',
        '    base <- rss()',
        '    r <- interrupt_at(call, cases[[label]][1], cases[[label]][2])',
        '    backed <- (rss(FALSE) - base) / 2^20',
        '    grown <- (rss() - base) / 2^20',
        '    ok <- identical(rcpp_spatial_weights(small, 0.3), expected)',
        '    cat("case", label, r[["attempts"]], r[["delay"]], r[["caught"]] - r[["sent"]],',
        '        r[["raised"]], round(backed), round(grown), ok, "\\n")',
        '}'
    ))
    child <- child_cases(out, c("case", "label", "attempts", "delay", "reaction", "raised", "backed",
                                "grown", "ok"), also = "full ")
    cases <- child$cases
    info <- child$info
    expect_identical(cases$label, c("early", "midway", "late"), info = info)
    for (i in seq_len(nrow(cases))) {
        case <- cases[i, ]
        label <- paste(case$label, info, sep = "\n")
        expect_identical(case$raised, 1L, label = label)
        expect_lt(case$reaction, 0.3, label = label)
        expect_lt(abs(case$grown), 100, label = label)
        expect_true(case$ok, label = label)
    }
    # Early was while the pages were backed: not all 3052 MB were there.
    expect_lt(cases$backed[1], 2800, label = info)
})

test_that("SIGINT stops a call on a few points with many axes within 0.3 s", {
    skip_unless_signals(child = TRUE)
    # Few points whose coordinates fill hundreds of MB: below the width of a
    # pack, every pair is done alone; above it, in blocks. A distance runs
    # over tens of millions of axes either way. The signal comes a third of
    # the way through a call as long as one just measured: these calls take
    # a third of a second to a second and a half, so that a fixed delay could
    # come after the call on a quiet machine.
    out <- run_child(c(
        paste("interrupt_during <-", paste(deparse(interrupt_during), collapse = "\n")),
        'for (shape in list(c(3, 2e7), c(8, 1e7))) {',
        '    x <- matrix(runif(shape[1]), shape[1], shape[2])',
        '    call <- function() rcpp_spatial_weights(x, Inf)',
        '    invisible(gc())',
        '    took <- system.time(call())[["elapsed"]]',
        '    invisible(gc())',
        '    r <- interrupt_during(call, took / 3)',
        '    cat("case", shape, r[["caught"]] - r[["sent"]], r[["ended"]], r[["raised"]], "\\n")',
        '}'
    ))
    child <- child_cases(out, c("case", "n", "k", "reaction", "ended", "raised"))
    cases <- child$cases
    info <- child$info
    expect_identical(nrow(cases), 2L, info = info)
    expect_true(all(is.na(cases$ended)), info = info)
    expect_identical(cases$raised, c(1L, 1L), info = info)
    expect_true(all(cases$reaction < 0.3), info = info)
})

test_that("a time limit reached during a call is R's error, and only that", {
    skip_unless_signals(child = TRUE)
    # A call of seconds on a 128 MB result; the limit comes from
    # setTimeLimit(), whose error the caller's tryCatch(error = ) must get,
    # with nothing printed and nothing kept.
    out <- run_child(c(
        'x <- matrix(runif(4000 * 200), 4000)',
        'small <- matrix(runif(100), 50)',
        'expected <- rcpp_spatial_weights(small, 0.3)',
        'base <- rss()',
        'r <- tryCatch({',
        '    setTimeLimit(elapsed = 0.3, transient = TRUE)',
        '    rcpp_spatial_weights(x, Inf)',
        '    "finished"',
        '}, error = function(e) e, interrupt = function(c) "interrupt")',
        'setTimeLimit()',
        'cat("result", class(r), "\\n")',
        'cat("message", conditionMessage(r), "\\n")',
        'cat("grown", round((rss() - base) / 2^20), "\\n")',
        'cat("computes", identical(rcpp_spatial_weights(small, 0.3), expected), "\\n")'
    ))
    expect_identical(attr(out, "status"), 0L, info = paste(out, collapse = "\n"))
    expect_identical(as.vector(out), c("result simpleError error condition ",
                            "message reached elapsed time limit ",
                            out[startsWith(out, "grown ")],
                            "computes TRUE "))
    expect_lt(as.numeric(sub("grown ", "", out[startsWith(out, "grown ")])), 50)
})

test_that("SIGINT stops a sparse W at once, early or late among its tiles, keeping nothing", {
    skip_unless_signals(child = TRUE)
    # A million points, about 30 neighbours each: tens of thousands of calls
    # of the routine, seconds of work. The interrupt lands within a call or
    # between two, and the session computes on with R's memory back (its
    # heap: what the system keeps of freed small blocks is the allocator's).
    out <- run_child(c(
        paste("interrupt_during <-", paste(deparse(interrupt_during), collapse = "\n")),
        'x <- matrix(runif(2e6), ncol = 2)',
        'threshold <- sqrt(30 / (pi * 1e6))',
        'few <- x[1:400, ]',
        'used <- function() sum(gc()[, 2])',
        'for (delay in c(1, 3)) {',
        '    base <- used()',
        '    r <- interrupt_during(function() spatial_weights(x, threshold, sparse = TRUE), delay)',
        '    grown <- used() - base',
        '    ok <- identical(as.matrix(spatial_weights(few, 0.1, sparse = TRUE)), spatial_weights(few, 0.1))',
        '    cat("case", delay, r[["caught"]] - r[["sent"]], is.na(r[["ended"]]), round(grown), ok, "\\n")',
        '}'
    ))
    child <- child_cases(out, c("case", "delay", "reaction", "stopped", "grown", "ok"),
                         also = "Sparse weights")
    cases <- child$cases
    info <- child$info
    expect_identical(cases$delay, c(1L, 3L), info = info)
    expect_true(all(cases$stopped), info = info)
    expect_true(all(cases$reaction < 0.3), info = info)
    expect_true(all(abs(cases$grown) < 50), info = info)
    expect_true(all(cases$ok), info = info)
})

test_that("SIGINT stops a sparse W built under a future plan, its workers too, keeping nothing", {
    skip_unless_signals(child = TRUE)
    skip_if_not_installed("future")
    skip_if_not_installed("future.apply")
    # Under each plan, a build of seconds in two workers, one part each, is
    # interrupted while they run their calls, early and midway. The main
    # process must give up at once, the workers their parts (the next
    # build, which needs them, is quick), and R's memory and the temporary
    # files be as before. The interrupts land while the workers compute,
    # after the parts are sent and before the pieces come back: R cannot
    # hold one back while a message to or from a worker is under way, which
    # would put the worker's connection out of step. That can still happen
    # with socket workers (multisession, cluster), where a message may be
    # under way whenever the signal comes, so the test takes forked ones.
    skip_if_not(parallelly::supportsMulticore(), "forked workers are not supported here")
    plans <- "multicore"
    out <- run_child(c(
        paste("interrupt_during <-", paste(deparse(interrupt_during), collapse = "\n")),
        'x <- matrix(runif(8e5), ncol = 2)',
        'threshold <- sqrt(30 / (pi * 4e5))',
        'few <- matrix(runif(4000), ncol = 2)',
        'expected <- spatial_weights(few, 0.05, sparse = TRUE)',
        'small <- function() {',
        '    old <- options(quorvex.part_work = 2000)',
        '    on.exit(options(old))',
        '    spatial_weights(few, 0.05, sparse = TRUE)',
        '}',
        'used <- function() sum(gc()[, 2])',
        'options(quorvex.parts_per_worker = 1)',
        sprintf('for (strategy in c(%s)) {', paste0('"', plans, '"', collapse = ", ")),
        '    future::plan(strategy, workers = 2)',
        '    invisible(small())',
        '    full <- system.time(spatial_weights(x, threshold, sparse = TRUE))[["elapsed"]]',
        '    for (fraction in c(0.25, 0.45)) {',
        '        base <- used()',
        # A build that ended before the signal came is timed and
        # interrupted again at that fraction of its time.
        '        for (attempt in 1:3) {',
        '            started <- as.numeric(Sys.time())',
        '            build <- function() spatial_weights(x, threshold, sparse = TRUE)',
        '            r <- interrupt_during(build, fraction * full)',
        '            if (is.na(r[["ended"]])) break',
        '            full <- r[["ended"]] - started',
        '        }',
        '        grown <- used() - base',
        '        took <- system.time(ok <- identical(small(), expected))[["elapsed"]]',
        '        left <- length(list.files(tempdir(), "^quorvex-(stop|piece)-"))',
        '        cat("case", strategy, full, fraction, r[["caught"]] - r[["sent"]], is.na(r[["ended"]]),',
        '            round(grown), took, ok, left, "\\n")',
        '    }',
        '}'
    ))
    child <- child_cases(out, c("case", "plan", "full", "fraction", "reaction", "stopped", "grown", "next_build",
                                "ok", "left"), also = "Sparse weights")
    cases <- child$cases
    info <- child$info
    expect_identical(cases$plan, rep(plans, each = 2L), info = info)
    expect_true(all(cases$stopped), info = info)
    # The main process waits two seconds at most for its workers to give
    # up, which they do between steps of a fraction of a second (or to
    # send a piece that was done).
    expect_true(all(cases$reaction < 2.3), info = info)
    expect_true(all(abs(cases$grown) < 20), info = info)
    expect_true(all(cases$next_build < pmax(0.5, cases$full / 4)), info = info)
    expect_true(all(cases$ok), info = info)
    expect_true(all(cases$left == 0L), info = info)
})
