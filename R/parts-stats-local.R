# The local tests on W in parts (the nouns are those of
# parts-stats-0-runs.R): local_moran() (and its bivariate form), local_g()
# (and Gi*) given a "weights_parts" come here. The rows of W come from the
# parts (parts_rows()), the lags from each part's rows (parts_lag()), the
# statistics and their moments from the engine's statistic (stat-local.R);
# the permutations are the engine's permute_batches() on a piece made of
# each part's own points, their rows read by the future that tests them.
#
# The draws: the session makes the one table of draws of local_draws(),
# as on the dgCMatrix W, from the same seed the same table, so that each
# point's simulations are those of the dgCMatrix W and its counts above
# and below the observed statistic too. A part's points are taken in
# batches of their own (not those of all points): a batch's products
# differ from those of the dgCMatrix W at most in their last bits, and the
# means and variances of the simulations with them.
#
# What crosses between processes: to each future the manifest, the table
# of draws, the deviations, lags and orientations of all points (n values
# each a variable) and the reciprocals of the row sums; back, for each of
# its part's points and variables, the counts and the simulations' mean
# and variance.

# local_test() on W in parts: the same checks, results and messages.
local_test_parts <- function(x, Wp, nsim, alternative, p.adjust, alpha, variables, statistic, self = NULL,
                             y = NULL) {
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- as.integer(check_nsim(nsim, 0L))
    rows <- check_orientation(variables)
    stand_in <- parts_stand_in(Wp)
    vars <- test_variables(x, stand_in, statistic$name, rows)
    n <- Wp$n
    X <- vars$columns(seq_len(vars$count))
    centred <- centre_columns(X)
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stopf("'x' has only constant columns: %s is undefined", statistic$name, class = "x")
    }
    Z <- centred$z[, keep, drop = FALSE]
    X <- X[, keep, drop = FALSE]
    lagged <- list(z = Z, x = X, zz = NULL)
    if (!is.null(y)) lagged <- lagged_variables(y, stand_in, statistic$name, rows, vars$count, keep)
    # The rows of W and the lags of the deviations and the values, at once.
    w <- parts_rows(Wp, 1L, statistic$name, self = !is.null(self), X = cbind(lagged$z, lagged$x))
    w <- c(w, local_grouping(NULL, stand_in)[c("group", "within", "mean")])
    if (!is.null(self)) {
        d <- w$d
        w$self <- if (isTRUE(self)) ifelse(w$linked, w$largest * d / (1 + w$largest * d), 0) else ifelse(w$linked, self, 0)
    }
    w$Wi <- w$r * w$d
    w$Wi2 <- w$squares * w$d^2
    check_permutable(w, n, nsim, alpha)
    lags <- w$d * w$WX
    w$WX <- NULL
    lz <- lags[, seq_along(keep), drop = FALSE]
    lx <- lags[, length(keep) + seq_along(keep), drop = FALSE]
    rm(lags)
    exact <- lapply(seq_along(keep), function(v) {
        other <- if (!is.null(lagged$zz)) list(z = lagged$z[, v], zz = lagged$zz[v])
        statistic$exact(Z[, v], X[, v], lz[, v], lx[, v], w, n, centred$zz[keep[v]], other)
    })
    simulated <- if (nsim > 0) {
        parts_permutations(Wp, w, lagged$z, lz, nsim, vapply(exact, `[[`, numeric(n), "orientation"))
    }
    local_result(vars, keep, exact, simulated, statistic, w$linked, alternative, method, alpha, Wp$names)
}

# local_permutations() on W in parts (with `groups`, the sums of
# permute_combined()): the table of draws and what every
# piece needs (local_shared()) made here, each part's points tested where
# the part is read (part_permutations()), the results put in their rows.
parts_permutations <- function(Wp, w, Z, lz, nsim, orientation, groups = NULL) {
    n <- nrow(Z)
    kmax <- max(w$k)
    draws <- local_draws(n, kmax, nsim)
    shared <- list(local = local_shared(list(draws), n, Z, kmax, groups, orientation), lz = lz, orientation = orientation, d = w$d,
                   linked = w$linked)
    rm(draws)
    done <- over_parts(Wp, part_permutations, shared, "Local permutations on parts", cost = nsim * ncol(Z),
                       runs = 3L)
    above <- below <- means <- variances <- matrix(NA_real_, n, if (is.null(groups)) ncol(Z) else length(groups))
    for (s in done[lengths(done) > 1L]) {
        above[s$points, ] <- s$above
        below[s$points, ] <- s$below
        means[s$points, ] <- s$means
        variances[s$points, ] <- s$variances
    }
    local_p_values(above, below, means, variances, nsim)
}

# The permutation tests of a part's points with neighbours, in the order of
# their numbers of neighbours: the part's rows of W as the engine's
# weights grouped by point (the entries of R's column c are those of row
# rows[c], in the order of their columns), the draws that hit their own
# positions (own_draws(), where the points of other parts have no
# neighbours), and permute_batches() on the piece of them all.
part_permutations <- function(part, shared) {
    n <- length(shared$d)
    R <- part$R
    m <- length(part$rows)
    k <- p <- integer(n)
    k[part$rows] <- diff(R@p)
    p[part$rows] <- R@p[-(m + 1L)]
    w <- list(k = k, x = R@x, p = p, d = shared$d)
    own <- part$rows[shared$linked[part$rows]]
    points <- own[order(k[own])]
    if (length(points) == 0L) return(list(points = points))
    hits <- own_draws(shared$local$draws[[1L]], w, points)
    # Batches of the engine's width, of the one table of draws.
    firsts <- seq.int(1L, length(points), by = shared$local$width)
    lasts <- pmin(firsts + shared$local$width - 1L, length(points))
    batches <- list(first = firsts, last = lasts, set = rep(1L, length(firsts)),
                    before = findInterval(firsts - 1L, hits$place), last_hit = findInterval(lasts, hits$place))
    piece <- local_piece(w, shared$lz, shared$orientation, hits, points, seq_along(points), batches, compact = TRUE)
    c(list(points = points), permute_batches(piece, shared$local))
}

# ---- Local Geary's c ----------------------------------------------------------

# local_geary() on W in parts: the lags of the terms z and z^2 from the
# parts, each point's c_i from its part's rows (part_geary()), its moments
# and groups from the engine's geary_exact() on the stand-in, whose c_i are
# then replaced by the parts' (and the deviates and groups that take them);
# the permutations are the engine's sums of the terms' lags, by part.
local_geary_parts <- function(x, Wp, nsim, alternative, p.adjust, alpha, variables, multivariate) {
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- as.integer(check_nsim(nsim, 0L))
    multivariate <- check_flag(multivariate, "multivariate")
    rows <- check_orientation(variables)
    statistic <- if (multivariate) local_geary_multivariate else local_geary_statistic
    stand_in <- parts_stand_in(Wp)
    vars <- test_variables(x, stand_in, statistic$name, rows)
    n <- Wp$n
    if (n < 3L) stopf("%s needs at least 3 points; 'W' has %d", statistic$name, n, class = "W")
    w <- c(parts_rows(Wp, 1L, statistic$name), local_grouping(NULL, stand_in)[c("group", "within", "mean")])
    w$Wi <- w$r * w$d
    w$Wi2 <- w$squares * w$d^2
    check_permutable(w, n, nsim, alpha)
    centred <- centre_columns(vars$columns(seq_len(vars$count)))
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stopf("'x' has only constant columns: %s is undefined", statistic$name, class = "x")
    }
    if (multivariate && length(keep) < vars$count) {
        stopf("'x' has constant columns: %s is undefined: %s", statistic$name,
              name_list(vars$labels[-keep]), class = "x")
    }
    q <- length(keep)
    Z <- centred$z[, keep, drop = FALSE] / rep(sqrt(centred$zz[keep] / (n - 1)), each = n)
    terms <- cbind(Z, Z * Z)
    lags <- w$d * parts_lag(Wp, terms)
    sets <- if (multivariate) list(seq_len(q)) else as.list(seq_len(q))
    estimates <- matrix(0, n, length(sets))
    for (s in over_parts(Wp, part_geary, list(Z = Z, sets = sets, d = w$d), "Local Geary's c on parts", cost = q)) {
        estimates[s$rows, ] <- s$sums
    }
    exact <- lapply(seq_along(sets), function(k) {
        set <- sets[[k]]
        e <- geary_exact(Z[, set, drop = FALSE], lags[, set, drop = FALSE], c(w, list(S = stand_in)), n,
                         !multivariate)
        # The stand-in's c_i are zero, never above their expectations: its
        # groups are those of the points below them.
        e$estimate <- estimates[, k] / length(set)
        e$deviate <- (e$estimate - e$expectation) / root(e$variance)
        e$group[e$estimate > e$expectation] <- "Negative"
        e
    })
    simulated <- if (nsim > 0) {
        size <- if (multivariate) q else 1
        coefficients <- cbind(-2 * Z / size, matrix(1 / size, n, q))
        groups <- lapply(sets, function(set) c(set, q + set))
        parts_permutations(Wp, w, terms, lags, nsim, coefficients, groups)
    }
    if (multivariate) {
        return(local_frame(exact[[1L]], simulated[[1L]], statistic, w$linked, alternative, method, alpha, Wp$names))
    }
    local_result(vars, keep, exact, simulated, statistic, w$linked, alternative, method, alpha, Wp$names)
}

# A part's sums of w*_ij (z_i - z_j)^2 over its rows, summed over the
# variables of each set, as geary_exact() sums them over W's rows.
part_geary <- function(part, shared) {
    R <- part$R
    Z <- shared$Z
    own <- part$rows[rep.int(seq_along(part$rows), diff(R@p))]
    other <- R@i + 1L
    sums <- vapply(shared$sets, function(set) {
        total <- 0
        for (v in set) {
            squares <- R
            squares@x <- R@x * (Z[own, v] - Z[other, v])^2
            total <- total + shared$d[part$rows] * colSums(squares)
        }
        total
    }, numeric(length(part$rows)))
    list(rows = part$rows, sums = matrix(sums, length(part$rows)))
}
