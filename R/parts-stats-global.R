# The global tests and the spatial lag on W in parts (the nouns are those of
# parts-stats-0-runs.R): moran_test(), geary_test() and spatial_lag() given
# a "weights_parts" come here. The prepared W of the engine (stat-engine.R)
# is made of the parts' shares: the row sums first (parts_rows()), then in
# one pass over the parts, each run reading its parts once, the column sums
# of W*, S1, and for every batch of variables the quadratic forms z'W*z and
# (Geary's C) the sums of z^2 times the row and column sums of W*. The
# moments, p-values and results are the engine's own.
#
# What crosses between processes: to each future Wp (the manifest), the
# reciprocals of the row sums (n doubles) and the variables (forked workers
# read them from the session's memory); back, for each part, its points'
# column sums of W* and, per variable, a few sums.

# moran_test() and geary_test() on W in parts, as moran_test_impl() and
# geary_test_impl() on the dgCMatrix W: `statistic` "I" or "C".
global_test_parts <- function(x, Wp, statistic, alternative, randomisation, variables, p.adjust, group,
                              xname, wname) {
    alternative <- check_alternative(alternative)
    randomisation <- check_flag(randomisation, "randomisation")
    rows <- check_orientation(variables)
    method <- check_p_adjust(p.adjust)
    check_parts_group(group)
    moran <- statistic == "I"
    res <- parts_global(x, Wp, statistic, if (moran) "Moran's I" else "Geary's C",
                        if (moran) moran_moments else geary_moments, alternative, randomisation,
                        weighted = !moran, rows = rows)
    if (moran) return(global_result(res, "I", "Moran I", alternative, randomisation, xname, wname, res$n, method))
    text <- if (alternative == "two.sided") alternative else paste("Expectation", alternative, "than statistic")
    global_result(res, "C", "Geary C", text, randomisation, xname, wname, res$n, method)
}

# global_test() on W in parts: the same list, from the same moments.
parts_global <- function(x, Wp, statistic, name, moments, alternative, randomisation, weighted, rows) {
    vars <- test_variables(x, parts_stand_in(Wp), name, rows)
    vars$W <- NULL
    n <- Wp$n
    assumption <- if (randomisation) "randomisation" else "normality"
    what <- sprintf("the variance of %s under %s", statistic, assumption)
    batches <- feature_batches(n, vars$count)
    if (length(batches) == 0L) batches <- list(integer(0))
    read <- function(j) list(X = vars$columns(j))
    prepared <- parts_prepare(Wp, if (randomisation) 4L else 2L, what, batches, read, weighted,
                              cost = max(1L, vars$count))
    w <- prepared$w
    shares <- prepared$shares
    # The centred sums of each batch come with the first part's share.
    first <- shares[[1L]]$batches
    add <- function(field, b) Reduce(`+`, lapply(shares, function(s) s$quads[[b]][[field]]))
    parts <- lapply(seq_along(batches), function(b) {
        c(first[[b]], list(quad = add("quad", b), weighted = if (weighted) add("weighted", b)))
    })
    gather <- function(field) unname(unlist(lapply(parts, `[[`, field)))
    keep <- gather("keep")
    sums <- list(zz = gather("zz"), z4 = gather("z4"), quad = gather("quad"), weighted = gather("weighted"))
    res <- moments(w, n, sums, randomisation)
    negative <- res$variance < 0
    res$deviate <- res$difference / sqrt(ifelse(negative, NaN, res$variance))
    res$p.value <- p_value(res$deviate, alternative)
    res$difference <- NULL
    res <- lapply(res, function(values) replace(rep(NA_real_, length(keep)), keep, values))
    warn_constant(vars$labels[!keep], isTRUE(vars$rows))
    if (any(negative)) {
        warn_negative_variance(statistic, randomisation, if (vars$table) vars$labels[keep][negative],
                               isTRUE(vars$rows))
    }
    c(res, list(table = vars$table, labels = vars$labels, m = w$m, n = n))
}

# W prepared for the global tests from its parts (as prepare_global()
# prepares a W, without `first` and `quad`): the rows first, then one pass
# over the parts for the column sums of W*, S1 and the shares of each of
# the `batches` of variables (read by `read`), which come back as
# `shares`, a list a part.
parts_prepare <- function(Wp, needed, what, batches = list(), read = NULL, weighted = FALSE, cost = 1) {
    n <- Wp$n
    w <- parts_rows(Wp, needed, what)
    shared <- list(batches = batches, read = read, d = w$d, linked = w$linked, weighted = weighted)
    shares <- over_parts(Wp, part_global, shared, "Global tests on parts", cost = cost, finish = run_global_batches)
    column_sums <- numeric(n)
    S1 <- 0
    for (s in shares) {
        column_sums[s$rows] <- s$column_sums
        S1 <- S1 + s$S1
    }
    w$column_sums <- column_sums
    w$S1 <- S1
    w$S2 <- sum((w$linked + column_sums)^2)
    w$entries <- sum(Wp$parts$column_links)
    list(w = w, shares = shares)
}

# The quadratic forms z'W*z of the columns of a matrix Z on W in parts, as
# the prepared W's `quad` gives them: each part read in turn, its shares
# added in the parts' order. Its environment holds Wp and d alone, so that
# a worker of a plan that is sent it reads the parts itself.
parts_quad <- function(Wp, d) {
    force(Wp)
    force(d)
    function(Z) {
        total <- numeric(ncol(Z))
        for (k in seq_len(part_count(Wp))) {
            part <- read_checked(Wp, k)
            Rs <- part$R
            Rs@x <- Rs@x * rep.int(d[part$rows], diff(Rs@p))
            total <- total + colSums(Z[part$rows, , drop = FALSE] * as.matrix(crossprod(Rs, Z)))
        }
        total
    }
}

# A part's shares of the global tests. With its rows of W* (R's columns
# times d) and its columns of W* (C's rows times d), A = W*[rows, ] +
# t(W*[, rows]) as columns gives its share of S1 = sum(A^2) / 2; the column
# sums of W* at its points come from C. A batch's quadratic forms z'W*z
# take the rows' lags, z[rows] d[rows] t(R) z; Geary's sums the squares of
# z at its points. The centred batch (centre_columns(), the engine's
# batch_sums()) is made once for all parts of the run: the batches' sums
# are those of run_global_batches().
part_global <- function(part, shared) {
    rows <- part$rows
    d <- shared$d
    R <- part$R
    C <- part$C
    Rs <- R
    Rs@x <- R@x * rep.int(d[rows], diff(R@p))
    Cs <- C
    Cs@x <- C@x * d[C@i + 1L]
    column_sums <- colSums(Cs)
    # W's pattern is symmetric where it comes from distances: its rows and
    # columns then hold the same entries, and A those of either.
    A <- if (identical(R@p, C@p) && identical(R@i, C@i)) Rs@x + Cs@x else (Rs + Cs)@x
    list(number = part$number, rows = rows, column_sums = column_sums, S1 = sum(A^2) / 2, Rs = Rs,
         g = shared$linked[rows] + column_sums, quads = list(), batches = list())
}

# The shares of every batch of variables on a run of parts (`held`, what
# part_global() gave of each), once all its parts are read: each batch
# read and centred once (centre_columns(), as the engine's batch_sums()
# takes it), its sums then taken part by part. The first part also gives
# the centred sums over all points, which do not depend on W.
run_global_batches <- function(held, shared) {
    for (b in seq_along(shared$batches)) {
        centred <- centre_columns(shared$read(shared$batches[[b]])$X)
        keep <- !centred$constant
        z <- centred$z[, keep, drop = FALSE]
        for (h in seq_along(held)) {
            part <- held[[h]]
            own <- z[part$rows, , drop = FALSE]
            held[[h]]$quads[[b]] <- list(quad = colSums(own * as.matrix(crossprod(part$Rs, z))),
                                         weighted = if (shared$weighted) colSums(own * own * part$g))
            if (part$number == 1L) {
                held[[h]]$batches[[b]] <- list(keep = keep, zz = centred$zz[keep], z4 = centred$z4[keep])
            }
        }
    }
    lapply(held, function(h) h[c("rows", "column_sums", "S1", "quads", "batches")])
}

# ---- The spatial lag ----------------------------------------------------------

# spatial_lag() on W in parts: each part gives the lags of its own points,
# t(R) X, which the session puts in their rows. `X` is the checked matrix
# of doubles (or vector) that spatial_lag() multiplies.
parts_lag <- function(Wp, X) {
    X <- as.matrix(X)
    lag <- matrix(0, Wp$n, ncol(X))
    for (s in over_parts(Wp, part_lag, list(X = X), "Spatial lag on parts", cost = ncol(X))) {
        lag[s$rows, ] <- s$lag
    }
    lag
}

part_lag <- function(part, shared) list(rows = part$rows, lag = as.matrix(crossprod(part$R, shared$X)))

# ---- The permutation test -----------------------------------------------------

# moran_mc() on W in parts, as moran_mc_impl() on the dgCMatrix W: the
# draws are the engine's (permutation_statistics()), made in this process
# without a plan, those of the dgCMatrix W; each product of the permuted
# variables with W* is taken part by part (parts_quad()), in this process
# or, under a plan, in the worker that takes the block of simulations.
moran_mc_parts <- function(x, Wp, nsim, alternative, xname, wname, variables, p.adjust) {
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 1L)
    rows <- check_orientation(variables)
    method <- check_p_adjust(p.adjust)
    vars <- test_variables(x, parts_stand_in(Wp), "Moran's I", rows)
    vars$W <- NULL
    n <- Wp$n
    check_nsim_permutations(nsim, n, "values of 'x'")
    w <- parts_prepare(Wp, 1L, "Moran's I")$w
    w$quad <- parts_quad(Wp, w$d)
    sims <- permutation_statistics(vars, w, n, nsim, keep_all = !vars$table)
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

# ---- Pairs of features --------------------------------------------------------

# bivariate_moran() on W in parts: the prepared lags of prepare_lags(),
# W* Z from each part's rows and t(W*) Z from each part's columns, each
# product shared out over the parts (over_parts()); the features, their
# products and permutations the engine's (stat-bivariate.R), in this
# process.
bivariate_moran_parts <- function(x, Wp, y, same, variables, nsim, pairs, alternative, xname, yname) {
    rows <- check_orientation(variables)
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 0L)
    if (nsim > 0 && is.null(pairs)) stopf("'pairs' must be given with 'nsim'")
    if (nsim == 0 && !is.null(pairs)) {
        stopf("'pairs' chooses the pairs of the permutation tests, which run only with 'nsim' > 0")
    }
    what <- "the bivariate Moran's I"
    stand_in <- parts_stand_in(Wp)
    xs <- bivariate_features(x, stand_in, what, rows, xname, "x")
    ys <- if (same) xs else bivariate_features(y, stand_in, what, rows, yname, "y")
    w <- parts_prepare(Wp, 1L, what)$w
    w <- c(w[c("linked", "d", "m", "column_sums")], list(lag = function(Z) parts_products(Wp, w$d, Z, FALSE),
                                                         lag_t = function(Z) parts_products(Wp, w$d, Z, TRUE)))
    n <- Wp$n
    if (nsim > 0) {
        pairs <- check_pairs(pairs, xs$vars$labels, ys$vars$labels)
        check_nsim_permutations(nsim, n, "points")
        return(pair_permutations(xs, ys, pairs, w, n, nsim, alternative))
    }
    bivariate_matrices(xs, ys, w, n)
}

# W* Z, or with `transpose` t(W*) Z, of a dense matrix Z on W in parts: a
# part gives the rows of its own points, from its rows of W (R) or its
# columns (C).
parts_products <- function(Wp, d, Z, transpose) {
    out <- matrix(0, Wp$n, ncol(Z))
    shared <- list(d = d, Z = Z, transpose = transpose)
    for (s in over_parts(Wp, part_products, shared, "Lags on parts", cost = ncol(Z))) out[s$rows, ] <- s$product
    out
}

part_products <- function(part, shared) {
    d <- shared$d
    if (shared$transpose) {
        M <- part$C
        M@x <- M@x * d[M@i + 1L]
    } else {
        M <- part$R
        M@x <- M@x * rep.int(d[part$rows], diff(M@p))
    }
    list(rows = part$rows, product = as.matrix(crossprod(M, shared$Z)))
}

# The lag W* z of a vector z on W in parts, its rows checked for `what`.
parts_scaled_lag <- function(Wp, z, what) parts_rows(Wp, 0L, what)$d * as.vector(parts_lag(Wp, z))
