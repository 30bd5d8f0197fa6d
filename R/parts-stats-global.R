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
    w <- parts_rows(Wp, if (randomisation) 4L else 2L, what)
    batches <- feature_batches(n, vars$count)
    if (length(batches) == 0L) batches <- list(integer(0))
    read <- function(j) list(X = vars$columns(j))
    shared <- list(batches = batches, read = read, d = w$d, linked = w$linked, weighted = weighted)
    shares <- over_parts(Wp, part_global, shared, "Global tests on parts", cost = max(1L, vars$count),
                         finish = run_global_batches)
    column_sums <- numeric(n)
    S1 <- 0
    for (s in shares) {
        column_sums[s$rows] <- s$column_sums
        S1 <- S1 + s$S1
    }
    w$column_sums <- column_sums
    w$S1 <- S1
    w$S2 <- sum((w$linked + column_sums)^2)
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
    A <- Rs + Cs
    list(number = part$number, rows = rows, column_sums = column_sums, S1 = sum(A@x^2) / 2, Rs = Rs,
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
