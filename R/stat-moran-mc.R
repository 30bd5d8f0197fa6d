# Moran's I permutation test, as spdep's moran.mc(x, mat2listw(W, style =
# "W"), nsim, zero.policy = TRUE) computes it: the draws of sample(x), one
# for each simulation in turn, so that the same seed gives the same
# permutations, statistics, rank and p-value. Many variables share the
# draws: each simulation permutes the points once for all of them. The
# statistics of a batch of permutations come from one matrix product with W.
#
# The work is cut into units that could run apart: a block of simulations
# (the permutations drawn in order and kept, a few MB of them) and a batch
# of features. The draws are made block by block before any product, so
# that neither the blocks' nor the batches' sizes change a result.

# spdep's p-values from the rank of the observed statistic among all nsim + 1.
mc_p_value <- function(rank, nsim, alternative) {
    above <- pmax(nsim - rank, 0)
    switch(alternative,
           greater = punif((above + 1) / (nsim + 1)),
           less = punif((above + 1) / (nsim + 1), lower.tail = FALSE),
           two.sided = punif(abs(rank - (nsim + 1) / 2) / (nsim + 1), 0, 0.5, lower.tail = FALSE))
}

# The permutations of the points for the columns `columns` of a block, a
# column each: column 1 the points as they are, each other one the draw of
# sample(x), in turn.
permutation_index <- function(columns, n) {
    vapply(columns, function(k) if (k == 1) seq_len(n) else sample.int(n), integer(n))
}

# The blocks of the columns 1 to nsim + 1, drawn in this process one after
# another (blocks of a fixed size, tuning size permutation_values: a few MB
# of stored permutations), each then given to `f(state, columns, index)`,
# which gives the next state; the last one. The draws are those of
# moran_mc() without a plan, whatever `f` does with them.
draw_blocks <- function(n, nsim, state, f) {
    block <- max(1L, tuning("permutation_values") %/% n)
    for (first in seq.int(1, nsim + 1, by = block)) {
        columns <- first:min(first + block - 1, nsim + 1)
        state <- f(state, columns, permutation_index(columns, n))
    }
    state
}

# The rank of each observed statistic among all nsim + 1 from the counts of
# simulated ones below and equal to it (ties averaged, as rank() does), NA
# for constant features.
mc_rank <- function(below, ties, constant = FALSE) {
    rank <- below + 1 + ties / 2
    rank[constant] <- NA
    rank
}

# The statistics of a block of the columns 1 to nsim + 1 (1 the observed
# statistic, k > 1 the simulation k - 1) for every feature of `vars` (its
# `count` and a function `columns` that gives some of them), with `index`
# the block's permutations of the points, a column each: the counts of the
# simulated statistics below and equal to `observed` (computed in the same
# block where it holds column 1), the observed statistics, the constant
# features and, with keep_all, the block's statistics of the one feature. A
# function of the package's namespace, so that a worker is sent its inputs
# alone.
mc_block <- function(vars, w, n, columns, index, observed, keep_all) {
    count <- vars$count
    below <- numeric(count)
    ties <- numeric(count)
    constant <- logical(count)
    all <- if (keep_all) numeric(length(columns))
    product <- max(1L, tuning("feature_values") %/% n)
    for (j in feature_batches(n, count)) {
        centred <- centre_columns(vars$columns(j))
        constant[j] <- centred$constant
        live <- j[!centred$constant]
        if (length(live) == 0L) next
        z <- centred$z[, !centred$constant, drop = FALSE]
        zz <- centred$zz[!centred$constant]
        span <- max(1L, product %/% length(live))
        for (s in seq.int(1L, length(columns), by = span)) {
            take <- s:min(s + span - 1L, length(columns))
            # The permuted features side by side: a column each of
            # feature and simulation, the simulations varying fastest.
            Z <- z[as.vector(index[, take]), , drop = FALSE]
            dim(Z) <- c(n, length(take) * length(live))
            stats <- matrix(w$quad(Z), length(take)) / rep(zz, each = length(take))
            sim <- columns[take] > 1
            if (!all(sim)) observed[live] <- stats[!sim, ]
            if (keep_all) all[take] <- stats[, 1L]
            if (any(sim)) {
                simulated <- stats[sim, , drop = FALSE]
                reference <- rep(observed[live], each = nrow(simulated))
                below[live] <- below[live] + colSums(simulated < reference)
                ties[live] <- ties[live] + colSums(simulated == reference)
            }
        }
    }
    list(below = below, ties = ties, constant = constant, observed = observed, all = all)
}

# The blocks of simulations of a piece under a future plan, each drawn from
# its own stream: the sums of their counts and their statistics of the one
# feature, in order.
mc_piece <- function(piece, shared, step = NULL) {
    below <- ties <- numeric(shared$vars$count)
    all <- list()
    for (b in seq_along(piece$columns)) {
        columns <- piece$columns[[b]]
        index <- with_seed(piece$seeds[[b]], permutation_index(columns, shared$n))
        block <- mc_block(shared$vars, shared$w, shared$n, columns, index, shared$observed, shared$keep_all)
        below <- below + block$below
        ties <- ties + block$ties
        all[[b]] <- block$all
        if (!is.null(step)) step()
    }
    list(below = below, ties = ties, all = unlist(all))
}

# The variables of `vars` as a worker can be sent them: their number and a
# function that gives some of them, whose environment holds them alone,
# not W nor the other inputs of the test.
portable_variables <- function(vars) {
    count <- vars$count
    if (is.null(vars$batch)) {
        X <- vars$columns(seq_len(count))
        columns <- function(j) X[, j, drop = FALSE]
    } else {
        batch <- vars$batch
        columns <- function(j) batch(j)$X
    }
    rm(vars)
    list(count = count, columns = columns)
}

# The observed Moran's I of each feature of `vars` and its rank among the
# nsim simulated ones (ties averaged, as rank() does), NA for constant
# features; with keep_all, also every statistic of the one feature of a
# vector, the observed first. The statistics are taken in the order x, then
# each permutation: x itself comes from the same products as the
# permutations, so that a permutation that leaves z as it is gives the same
# statistic, to the last bit.
#
# The simulations come in blocks of a fixed size (a few MB of stored
# permutations). Without a future plan, or for work too small to be split
# between two workers (tuning size plan_work), the draws are made in this
# process, block after block, those of spdep. Under a plan, with any number
# of workers, the larger work has each block draw from its own
# L'Ecuyer-CMRG stream (stream_seeds()), in whichever worker takes it: the
# blocks go in runs, one for each worker, and the results are the same
# whatever the number of workers, though not the draws of spdep.
permutation_statistics <- function(vars, w, n, nsim, keep_all) {
    count <- vars$count
    # A simulation costs a product with W's entries and a few passes over
    # the values for each feature, and its draw of n positions as much as
    # about 100 multiply-adds a position.
    cost <- count * (w$entries + 16 * n) + 100 * n
    if (plan_set() && nsim * cost >= 2 * tuning("plan_work")) {
        return(planned_statistics(vars, w, n, nsim, keep_all, cost))
    }
    start <- list(observed = rep(NA_real_, count), below = numeric(count), ties = numeric(count),
                  constant = logical(count), all = if (keep_all) numeric(nsim + 1))
    done <- draw_blocks(n, nsim, start, function(state, columns, index) {
        res <- mc_block(vars, w, n, columns, index, state$observed, keep_all)
        state$observed <- res$observed
        state$below <- state$below + res$below
        state$ties <- state$ties + res$ties
        state$constant <- res$constant
        if (keep_all) state$all[columns] <- res$all
        state
    })
    list(observed = done$observed, rank = mc_rank(done$below, done$ties, done$constant),
         constant = done$constant, all = done$all)
}

# permutation_statistics() under a plan, for work of `cost` a simulation:
# the observed statistics in this process, then the blocks of simulations
# in runs, one for each worker, each block drawn from its own stream.
planned_statistics <- function(vars, w, n, nsim, keep_all, cost) {
    count <- vars$count
    block <- max(1L, tuning("permutation_values") %/% n)
    vars <- portable_variables(vars)
    observed <- mc_block(vars, w, n, 1, matrix(seq_len(n)), rep(NA_real_, count), keep_all)
    firsts <- seq.int(2, nsim + 1, by = block)
    blocks <- lapply(firsts, function(first) first:min(first + block - 1, nsim + 1))
    seeds <- stream_seeds(length(blocks))
    runs <- split_units(lengths(blocks) * cost, plan_workers())
    pieces <- lapply(runs, function(r) list(columns = blocks[r], seeds = seeds[r]))
    shared <- list(vars = vars, w = w, n = n, observed = observed$observed, keep_all = keep_all)
    done <- run_pieces(pieces, mc_piece, shared, length(blocks), "Permutation tests")
    total <- function(field) Reduce(`+`, lapply(done, `[[`, field))
    list(observed = observed$observed, rank = mc_rank(total("below"), total("ties"), observed$constant),
         constant = observed$constant,
         all = if (keep_all) c(observed$all, unlist(lapply(done, `[[`, "all"))))
}

# The work of moran_mc(), given the names of x and W for the result and,
# for the tests, a `path` that forces the dense or the sparse one. With
# `group`, the test of each group alone (grouped_tests(), stat-engine.R):
# its points are permuted among themselves, with the draws that the group
# alone would have, the groups in the order of their levels.
moran_mc_impl <- function(x, W, nsim, alternative, xname, wname, path = NULL, variables = "columns",
                          p.adjust = "none", group = NULL) {
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 1L)
    rows <- check_orientation(variables)
    rows <- rows || is_omics_object(x)
    x <- omics_layer(x)
    method <- check_p_adjust(p.adjust)
    if (!is.null(group)) {
        run <- function(x, W, m) {
            moran_mc_impl(x, W, nsim, alternative, xname, wname, path, if (rows) "rows" else "columns")
        }
        mc_rows <- function(res) {
            if (!inherits(res, "htest")) return(res)
            data.frame(I = unname(res$statistic), rank = unname(res$parameter), p.value = res$p.value)
        }
        return(grouped_tests(x, W, group, rows, run, method, as_rows = mc_rows))
    }
    vars <- test_variables(x, W, "Moran's I", rows)
    W <- vars$W
    vars$W <- NULL
    n <- nrow(W)
    check_nsim_permutations(nsim, n, "values of 'x'")
    w <- prepare_global(W, matrix(0, n, 0L), 1L, "Moran's I", path, (nsim + 1) * max(vars$count, 1L))
    sims <- permutation_statistics(vars, w, n, nsim, keep_all = !vars$table)
    mc_result(sims, vars, nsim, alternative, method, xname, wname)
}

# What moran_mc() returns from the permutations' statistics `sims`
# (permutation_statistics()) of the variables `vars`: a table of a row a
# variable, or spdep's "htest" of one.
mc_result <- function(sims, vars, nsim, alternative, method, xname, wname) {
    if (vars$table) {
        out <- data.frame(variable = vars$labels, I = sims$observed, rank = sims$rank,
                          p.value = mc_p_value(sims$rank, nsim, alternative), stringsAsFactors = FALSE)
        warn_constant(vars$labels[sims$constant], isTRUE(vars$rows))
        return(adjust_p_values(out, method))
    }
    res <- c(sims$all[-1L], sims$all[1L])
    rank <- rank(res)[nsim + 1]
    structure(list(
        statistic = c(statistic = res[nsim + 1]),
        parameter = c("observed rank" = rank),
        p.value = mc_p_value(rank, nsim, alternative),
        alternative = alternative,
        method = "Monte-Carlo simulation of Moran I",
        data.name = paste0(xname, "\nweights: ", wname, "\nnumber of simulations + 1: ", nsim + 1, "\n"),
        res = res),
        class = c("htest", "mc.sim"))
}

moran_mc <- function(x, W, nsim, alternative = "greater", variables = "columns", p.adjust = "none",
                     group = NULL) {
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(moran_mc_parts(x, W, if (!missing(nsim)) nsim, alternative, deparse1(substitute(x)),
                              deparse1(substitute(W)), variables, p.adjust))
    }
    moran_mc_impl(x, W, if (!missing(nsim)) nsim, alternative,
                  deparse1(substitute(x)), deparse1(substitute(W)), variables = variables, p.adjust = p.adjust,
                  group = group)
}
