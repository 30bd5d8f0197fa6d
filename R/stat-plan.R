# The tests' work under a future plan: the user chooses the plan (the
# package never sets one), the tests cut their work into pieces that can
# run apart and gather what the pieces give back, in this process when
# there is no plan or the work is too small to pay for one, in the plan's
# workers otherwise. What a piece computes never depends on how many
# pieces there are, so that a result is the same whatever the workers.
#
# Nouns:
# - unit: the smallest step a test can hand out (a batch of points, of
#   variables or of simulations), whose cost is known beforehand;
# - piece: a run of consecutive units, sent to a worker with what it alone
#   needs; what all pieces need (`shared`) is sent with each. A test makes
#   one piece for each worker, or a few where the workers' speeds may
#   differ.

# The number of workers of the user's plan: 1 without future, or under a
# sequential plan.
plan_workers <- function() {
    if (!("future" %in% loadedNamespaces())) return(1L)
    if (inherits(future::plan(), "sequential")) return(1L)
    as.integer(future::nbrOfWorkers())
}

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

# The value of fun(piece, shared, step) for each piece, in order. Without
# a plan, or with one piece, in this process; otherwise each piece in a
# future of its own, at most one a worker at a time, its results gathered
# as they come back. `step` reports one of `steps` steps of progress:
# through progressr where it is installed (the user's handlers show it, or
# nothing; it reaches this process from the workers too), or NULL. Without
# progressr, an interactive session gets cli's bar, which follows the steps
# in this process and the pieces under a plan. An interrupt is taken only
# while this process waits, never within a message to or from a worker,
# which would leave the plan's connections out of step; it leaves the
# pieces not yet gathered to the workers, which finish them, their values
# dropped when the workers are next used.
run_pieces <- function(pieces, fun, shared, steps, label) {
    step <- if (requireNamespace("progressr", quietly = TRUE)) {
        progressr::progressor(steps = steps, label = label)
    }
    bar <- is.null(step) && interactive() && steps >= 64L
    workers <- plan_workers()
    if (length(pieces) <= 1L || workers <= 1L) {
        if (bar) {
            id <- cli::cli_progress_bar(label, total = steps)
            step <- function() cli::cli_progress_update(id = id)
        }
        return(lapply(pieces, fun, shared = shared, step = step))
    }
    if (bar) id <- cli::cli_progress_bar(label, total = length(pieces))
    results <- vector("list", length(pieces))
    running <- list()
    waiting <- seq_along(pieces)
    while (length(waiting) || length(running)) {
        while (length(waiting) && length(running) < workers) {
            i <- waiting[1L]
            waiting <- waiting[-1L]
            running[[as.character(i)]] <- suspendInterrupts(future::future(
                quote(fun(piece, shared = shared, step = step)), substitute = FALSE,
                globals = list(fun = fun, piece = pieces[[i]], shared = shared, step = step),
                packages = "quorvex", seed = FALSE))
            # Sent: this process needs it no more.
            pieces[i] <- list(NULL)
        }
        done <- suspendInterrupts(vapply(running, future::resolved, NA))
        for (i in names(running)[done]) {
            results[[as.integer(i)]] <- suspendInterrupts(future::value(running[[i]]))
            running[[i]] <- NULL
            if (bar) cli::cli_progress_update(id = id)
        }
        if (!any(done)) Sys.sleep(0.005)
    }
    results
}

# Whether the user has set a future plan other than a sequential one,
# whatever its number of workers: the permutation tests that draw their
# simulations in the workers then draw them from streams of their own.
plan_set <- function() "future" %in% loadedNamespaces() && !inherits(future::plan(), "sequential")

# The seeds of `count` L'Ecuyer-CMRG streams, one for each fixed block of
# simulations, as future.apply's future.seed = TRUE makes them: one draw
# from the session's generator starts the first, each next one is the
# stream after it. The session's generator is left as it was after that
# draw, its kinds too.
stream_seeds <- function(count) {
    start <- sample.int(.Machine$integer.max, 1L)
    kinds <- RNGkind()
    saved <- get(".Random.seed", envir = globalenv())
    on.exit({
        suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
        assign(".Random.seed", saved, envir = globalenv())
    })
    suppressWarnings(set.seed(start, kind = "L'Ecuyer-CMRG", sample.kind = kinds[3L]))
    seeds <- vector("list", count)
    seed <- get(".Random.seed", envir = globalenv())
    for (i in seq_len(count)) {
        seeds[[i]] <- seed
        seed <- parallel::nextRNGStream(seed)
    }
    seeds
}

# The value of `expr` with the generator at `seed`, in this process or a
# worker, which is left with its generator as it was (a future that
# changed it would be taken for one that draws without a seed).
with_seed <- function(seed, expr) {
    kinds <- RNGkind()
    saved <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit({
        suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
        if (is.null(saved)) {
            rm(".Random.seed", envir = globalenv())
        } else {
            assign(".Random.seed", saved, envir = globalenv())
        }
    })
    assign(".Random.seed", seed, envir = globalenv())
    expr
}
