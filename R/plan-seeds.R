# Random numbers for work under a future plan (plan-futures.R): the
# permutation tests that draw their simulations in the workers draw each
# fixed block of them from an L'Ecuyer-CMRG stream of its own, so that the
# draws are the same whatever the workers, and a worker is left with its
# generator as it was.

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
