# Work under a future plan: the user chooses the plan (the package never
# sets one); a job cuts its work into pieces that can run apart and
# gathers their results, in this process when there is no plan or the work
# is too small to pay for one, in the plan's workers otherwise. What a
# piece computes never depends on how many pieces there are, so that a
# result is the same whatever the workers. This file is the one layer that
# sends work to futures: the tests of spatial autocorrelation (stat-*.R)
# and the sparse W under a plan (weights-sparse-parts.R) go through it.
#
# Glossary:
#   unit     the smallest step a job can hand out (a batch of points, of
#            variables or of simulations), whose cost is known beforehand.
#   piece    what one future is sent: a run of consecutive units, or a part
#            of space of the sparse W, with what it alone needs; what all
#            pieces need (`shared`) is sent with each. A job makes one
#            piece for each worker, or a few where the workers' speeds may
#            differ.
#   result   what a piece's future gives back.
#   step     a step of progress, of which a job reports a known number.
#   mark     a file whose presence tells the workers that watch it to give
#            up their pieces (the session has stopped waiting for them).
#   drop     the file, in the session's temporary directory, in which a
#            worker on this machine leaves the bulk of a piece's result.

# The number of workers of the user's plan: 1 without future, or under a
# sequential plan.
plan_workers <- function() {
    if (!("future" %in% loadedNamespaces())) return(1L)
    if (inherits(future::plan(), "sequential")) return(1L)
    as.integer(future::nbrOfWorkers())
}

# Whether the user has set a future plan other than a sequential one,
# whatever its number of workers: the permutation tests that draw their
# simulations in the workers then draw them from streams of their own.
plan_set <- function() "future" %in% loadedNamespaces() && !inherits(future::plan(), "sequential")

# Whether the user's plan forks this process for its futures (multicore),
# whose workers then share this process's memory as it was: data they
# read need not be sent to them.
plan_forks <- function() plan_set() && inherits(future::plan(), "multicore")

# Units in runs of consecutive ones: `most` runs (one or a few for each
# worker) of about the same total cost, but no more runs than the work pays
# for, each at least `least` of cost (tuning size plan_work: below it the
# start of a piece in a worker costs more than it saves). A list of the
# units' indices.
split_units <- function(cost, most, least = tuning("plan_work")) {
    count <- length(cost)
    if (count == 0L) return(list())
    total <- sum(cost)
    runs <- min(most, count, max(1L, floor(total / max(least, 1))))
    if (runs <= 1L) return(list(seq_len(count)))
    # A unit goes to the run in which its middle falls.
    middle <- cumsum(cost) - cost / 2
    run <- pmin(runs, floor(middle / total * runs) + 1L)
    unname(split(seq_len(count), run))
}

# The results of fun(piece, shared = shared, step = step) for each piece,
# in order. Without a plan, or with one piece, in this process; otherwise
# each piece in a future of its own (send_pieces()). `step` reports one of
# `steps` steps of progress (see job_progress()).
run_pieces <- function(pieces, fun, shared, steps, label) {
    progress <- job_progress(steps, label)
    if (length(pieces) <= 1L || plan_workers() <= 1L) {
        return(lapply(pieces, fun, shared = shared, step = local_steps(progress, steps, environment())))
    }
    box <- list2env(list(pieces = pieces), parent = emptyenv())
    pieces <- NULL
    send_pieces(box, fun, shared, progress)$results
}

# The progress of a job of `steps` steps under `label`: through progressr
# where it is installed (`step`, a progressor: the user's handlers show
# it, or nothing; it reaches this process from the workers too); without
# it, `bar` says whether an interactive session gets cli's bar, where the
# job has at least `least` steps (scripts and documents stay quiet). cli's
# bar follows the steps in this process and the pieces under a plan.
job_progress <- function(steps, label, least = 64L) {
    step <- if (requireNamespace("progressr", quietly = TRUE)) {
        progressr::progressor(steps = steps, label = label)
    }
    list(step = step, bar = is.null(step) && interactive() && steps >= least, label = label)
}

# The function that reports a step of a job run in this process
# (job_progress()'s `progress`, of `steps` steps): progressr's, cli's bar,
# which ends when the frame `envir` does, or NULL.
local_steps <- function(progress, steps, envir) {
    if (progress$bar) cli_steps(steps, progress$label, envir) else progress$step
}

# cli's bar over `total` steps, which ends when the frame `envir` does: the
# function it returns moves it one step.
cli_steps <- function(total, label, envir) {
    id <- cli::cli_progress_bar(label, total = total, .envir = envir)
    function() cli::cli_progress_update(id = id, .envir = envir)
}

# The results of the pieces of `box` (an environment, its field `pieces`,
# so that each piece is let go once sent, or its fields `count` and `make`,
# make(k) making piece k as it is sent), each in a future of its own, at
# most one a worker at a time, a piece sent only once a worker is free for
# it, so that making its future never waits; their results are gathered as
# they come back, and `progress` (job_progress()) is told of each. An
# interrupt is taken only while this process waits, never within a message
# to or from a worker, which would leave the plan's connections out of
# step.
#
# Pieces that do not `watch`: fun(piece, shared = shared, step = step); an
# interrupt leaves the pieces not yet gathered to the workers, which finish
# them, their results dropped when the workers are next used.
#
# Pieces that `watch` (a phrase for the error, such as "part of the sparse
# W"): fun(piece, shared, step, check), run in the worker by run_watched(),
# calls check() between its steps, and is given up at once once the mark
# exists; its result's bulk comes back through its drop where the worker
# can write it (hand_result()), to be read with take_result(). Should this
# be left before all results are back (an interrupt, an error), the workers
# are told to stop (stop_pieces()) and the drops are removed; a piece given
# up in its worker stops the job with an error of class "interrupted".
# Besides the results, `files`, the drops (NULL for pieces that do not
# watch), which the caller removes once it has taken the results. `seed`
# is the futures' own: FALSE, for pieces that draw no random numbers but
# from a seed of their own (with_seed()), which future then checks; NULL
# for pieces whose work future should not check.
send_pieces <- function(box, fun, shared, progress, watch = NULL, seed = FALSE) {
    count <- if (is.null(box$make)) length(box$pieces) else box$count
    workers <- plan_workers()
    results <- vector("list", count)
    futures <- vector("list", count)
    mark <- files <- NULL
    if (!is.null(watch)) {
        mark <- tempfile("quorvex-stop-")
        files <- sprintf("%s-%d", tempfile("quorvex-piece-"), seq_len(count))
    }
    sent <- 0L
    done <- 0L
    on.exit(if (done < count && !is.null(watch)) {
        stop_pieces(futures, mark)
        unlink(files)
    })
    bar <- if (progress$bar) cli_steps(count, progress$label, environment()) else function() NULL
    step <- progress$step
    send <- function() suspendInterrupts({
        sent <<- sent + 1L
        piece <- if (is.null(box$make)) box$pieces[[sent]] else box$make(sent)
        globals <- list(fun = fun, piece = piece, shared = shared, step = step)
        piece <- NULL
        expr <- quote(fun(piece, shared = shared, step = step))
        if (!is.null(watch)) {
            globals <- c(globals, list(run_watched = run_watched, mark = mark, drop = files[sent]))
            expr <- quote(run_watched(fun, piece, shared, step, mark, drop))
        }
        futures[[sent]] <<- future::future(expr, substitute = FALSE, globals = globals, packages = "quorvex",
                                           seed = seed)
        # Sent: this process needs it no more.
        if (is.null(box$make)) box$pieces[sent] <- list(NULL)
    })
    while (done < count) {
        while (sent < count && sent - done < workers) send()
        ready <- which(futures_resolved(futures))
        for (k in ready) {
            result <- future_value(futures[[k]])
            futures[k] <- list(NULL)
            if (!is.null(watch) && is.null(result)) {
                stopf("a worker of the future plan was interrupted before its %s was done", watch,
                      class = "interrupted")
            }
            results[k] <- list(result)
            result <- NULL
            done <- done + 1L
            bar()
        }
        if (length(ready) == 0L) Sys.sleep(0.005)
    }
    list(results = results, files = files)
}

# In a worker, the result of a piece that watches the mark, as
# hand_result() hands it: fun(piece, shared, step, check), where check()
# gives the piece up once the mark exists. NULL, at once, once it does or
# on an interrupt in the worker; the worker gives up by a jump out of its
# work rather than by a condition, which the future would send back.
run_watched <- function(fun, piece, shared, step, mark, drop) {
    result <- tryCatch(callCC(function(give_up) {
        fun(piece, shared, step, function() if (file.exists(mark)) give_up(NULL))
    }), interrupt = function(c) NULL)
    if (is.null(result)) return(NULL)
    hand_result(result, drop, mark)
}

# A result on its way back (a list whose fields `i`, integers, and `x`,
# doubles, are the large ones: a sparse W's entries). The future's own
# channel carries a result at about 200 MB/s, and this process takes the
# results one after another, so that large ones would keep it waiting; a
# file on the same machine carries them several times faster, and keeps
# them out of this process's memory until they are taken. So a worker that
# can reach its drop (a path in this process's temporary directory, and so
# a worker on its machine) writes the entries there, as typed numbers, and
# sends back the rest with the file's name and the entries' lengths; any
# other worker, one that cannot write the file, or a result of another
# shape, sends back the whole result. NULL, leaving no file, once the job
# has been given up (the mark exists).
hand_result <- function(result, drop, mark) {
    entries <- is.list(result) && !is.data.frame(result) && is.integer(result$i) && is.double(result$x)
    if (!entries || !dir.exists(dirname(drop))) return(result)
    write <- function() {
        con <- file(drop, "wb")
        on.exit(close(con))
        write_chunked(result$i, con, 4L)
        write_chunked(result$x, con, 8L)
        TRUE
    }
    written <- tryCatch(write(), error = function(e) FALSE)
    if (!written) {
        unlink(drop)
        return(result)
    }
    if (file.exists(mark)) {
        unlink(drop)
        return(NULL)
    }
    c(result[setdiff(names(result), c("i", "x"))], list(file = drop, lengths = c(length(result$i), length(result$x))))
}

# The result that hand_result() gave, whole: its entries read from its file
# as typed numbers of the lengths the result gives, the file's size checked
# against them, and the file then removed.
take_result <- function(result) {
    if (is.null(result$file)) return(result)
    on.exit(unlink(result$file))
    lengths <- result$lengths
    size <- file.size(result$file)
    if (!isTRUE(size == 4 * lengths[1L] + 8 * lengths[2L])) {
        stopf("a worker's entries of the sparse W (%s) are not whole: %.0f bytes where %.0f are expected",
              result$file, size, 4 * lengths[1L] + 8 * lengths[2L], class = "W")
    }
    con <- file(result$file, "rb")
    on.exit(close(con), add = TRUE, after = FALSE)
    i <- readBin(con, "integer", lengths[1L], size = 4L)
    x <- readBin(con, "double", lengths[2L], size = 8L)
    c(result[setdiff(names(result), c("file", "lengths"))], list(i = i, x = x))
}

# Writes a vector to a connection in pieces, as writeBin() writes at most
# 2^31 - 1 bytes at a time.
write_chunked <- function(v, con, size) {
    step <- 2^27
    for (k in seq_len(ceiling(length(v) / step))) {
        writeBin(v[((k - 1) * step + 1):min(length(v), k * step)], con, size = size)
    }
}

# ---- Futures, resolved and stopped ----------------------------------------

# Whether each future of a list, NULL for none, is resolved, and its value,
# with interrupts held back while future's R code keeps its books, so that
# an interrupt leaves them whole. R cannot hold one back while it waits on a
# worker's connection, so an interrupt that lands while a piece or a result
# is under way there can still put that connection out of step.
futures_resolved <- function(futures) {
    suspendInterrupts(vapply(futures, function(f) !is.null(f) && future::resolved(f), NA))
}
future_value <- function(f) suspendInterrupts(future::value(f))

# Tells the workers still at their pieces (their futures in `futures`, the
# others NULL) to stop: makes the mark, which a worker on this machine
# looks for between the steps of its work, and waits two seconds at most
# for them to give up (a step takes a fraction of a second), so that their
# futures, which hold their pieces, are let go. A worker that cannot see
# the file (on another machine) finishes its piece, which its future keeps
# until the plan next needs that worker.
stop_pieces <- function(futures, mark) {
    waiting <- which(!vapply(futures, is.null, NA))
    if (length(waiting) == 0L) return(invisible())
    file.create(mark, showWarnings = FALSE)
    ends <- Sys.time() + 2
    repeat {
        ready <- waiting[tryCatch(futures_resolved(futures[waiting]), error = function(e) TRUE)]
        for (k in ready) {
            tryCatch(future_value(futures[[k]]), error = function(e) NULL)
            futures[k] <- list(NULL)
        }
        waiting <- setdiff(waiting, ready)
        if (length(waiting) == 0L || Sys.time() > ends) break
        Sys.sleep(0.005)
    }
    if (length(waiting) == 0L) unlink(mark)
    invisible()
}
