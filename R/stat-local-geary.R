# Local Geary's c of every point, c_i = sum_j w_ij (z_i - z_j)^2 on the
# standardised W, z each variable scaled as spdep's localC() scales it (its
# deviations over its standard deviation, of divisor n - 1), with its
# moments under the conditional permutation of the other points' values and
# the permutation test of the local engine (stat-local.R): c_i = z_i^2 Wi -
# 2 z_i lag_i(z) + lag_i(z^2), so that the simulated c_i are sums of the
# simulated lags of z and z^2 from the same draws.
#
# Glossary:
# - set: the variables of one statistic, one column of x or, multivariate,
#   all of them, whose c_i is the mean of theirs (spdep's localC() of a
#   matrix);
# - terms: the columns z and z^2 of each variable of a set, with the
#   coefficients -2 z_i / q and 1 / q of their lags (q the set's size).

local_geary <- function(x, W, nsim = 999, alternative = "two.sided", p.adjust = "none", alpha = 0.05,
                        variables = "columns", multivariate = FALSE, group = NULL) {
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(local_geary_parts(x, W, nsim, alternative, p.adjust, alpha, variables, multivariate))
    }
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- as.integer(check_nsim(nsim, 0L))
    multivariate <- check_flag(multivariate, "multivariate")
    rows <- check_orientation(variables)
    statistic <- if (multivariate) local_geary_multivariate else local_geary_statistic
    vars <- test_variables(x, W, statistic$name, rows)
    W <- vars$W
    vars$W <- NULL
    n <- nrow(W)
    if (n < 3L) stopf("%s needs at least 3 points; 'W' has %d", statistic$name, n, class = "W")
    # With groups, each group's points are scaled and permuted as if alone
    # (local_grouping(), stat-local.R).
    within <- local_grouping(group, W)
    pace <- garbage_pacer(2^27, full = TRUE, carry = FALSE)
    w <- c(prepare_local(W, statistic$name, nsim > 0, pace), within[c("group", "within", "mean")])
    pace(12 * length(w$x))
    check_permutable(w, within$n, nsim, alpha)
    X <- vars$columns(seq_len(vars$count))
    centred <- within$centre(X)
    rm(X)
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stopf("'x' has only constant columns: %s is undefined", statistic$name, class = "x")
    }
    if (multivariate && length(keep) < vars$count) {
        stopf("'x' has constant columns: %s is undefined: %s", statistic$name,
              name_list(vars$labels[-keep]), class = "x")
    }
    q <- length(keep)
    spread <- sqrt(within$zz(centred$zz, keep) / (within$n - 1))
    Z <- centred$z[, keep, drop = FALSE] / if (is.null(within$group)) rep(spread, each = n) else spread
    terms <- cbind(Z, Z * Z)
    lags <- w$d * as.matrix(w$S %*% terms)
    sets <- if (multivariate) list(seq_len(q)) else as.list(seq_len(q))
    exact <- lapply(sets, function(set) {
        geary_exact(Z[, set, drop = FALSE], lags[, set, drop = FALSE], w, within$n, !multivariate)
    })
    w$S <- NULL
    pace(300 * n * q)
    simulated <- if (nsim > 0) {
        # The coefficients of the lags of z and z^2 in each c_i.
        size <- if (multivariate) q else 1
        coefficients <- cbind(-2 * Z / size, matrix(1 / size, n, q))
        groups <- lapply(sets, function(set) c(set, q + set))
        local_permutations(w, terms, lags, nsim, coefficients, groups)
    }
    pace(200 * n * q)
    ids <- row.names(W)
    if (multivariate) {
        return(local_frame(exact[[1L]], simulated[[1L]], statistic, w$linked, alternative, method, alpha, ids))
    }
    local_result(vars, keep, exact, simulated, statistic, w$linked, alternative, method, alpha, ids)
}

# ---- statistics ----

# The simulated c_i are the observed ones plus the simulated sums of the
# terms' lags less the observed ones, whose mean and variance the
# permutations give.
geary_simulated <- function(mean, variance, e) list(mean = e$estimate + mean, variance = variance)

# One variable: spdep's and GeoDa's groups. A point whose c_i is below its
# expectation (positive association) is "High-High" where z_i and its lag
# are above zero, "Low-Low" where both are at most zero, "Other Positive"
# otherwise; above it, "Negative".
local_geary_statistic <- list(
    name = "local Geary's c",
    symbol = "Ci",
    groups = c("High-High", "Low-Low", "Other Positive", "Negative"),
    simulated = geary_simulated)

# All variables at once: "Positive" below the expectation, "Negative" above.
local_geary_multivariate <- list(
    name = "multivariate local Geary's c",
    symbol = "Ci",
    groups = c("Positive", "Negative"),
    simulated = geary_simulated)

# ---- moments ----

# The c_i of a set of standardised variables Z (a column each, their lags
# `lz`) with its moments under the conditional permutation: the point's
# k_i neighbours take values drawn without replacement from the N = n - 1
# others. c_i is the sum over them of w_ij g(j), g(j) the mean over the set
# of (z_i - z_j)^2; g of the point itself is zero, so that the sums of g and
# g^2 over the others are those over all points, from the power sums of the
# variables (z sums to zero). With mu and sigma^2 the mean and variance of
# g over the others (of the point's group where there are groups, whose
# sums w$within() gives and whose size is n), E(c_i) = Wi mu and Var(c_i) = sigma^2 (N Wi2 - Wi^2) /
# (N - 1). The groups are those of one variable where `quadrants`, else those
# of the multivariate statistic.
geary_exact <- function(Z, lz, w, n, quadrants) {
    q <- ncol(Z)
    S <- w$S
    row <- S@i + 1L
    column <- rep.int(seq_len(ncol(S)), diff(S@p))
    estimate <- 0
    for (v in seq_len(q)) {
        squares <- S
        squares@x <- S@x * (Z[row, v] - Z[column, v])^2
        estimate <- estimate + w$d * rowSums(squares)
    }
    estimate <- estimate / q
    g <- 0
    g2 <- 0
    for (u in seq_len(q)) {
        a <- Z[, u]
        g <- g + n * a^2 + w$within(a^2)
        for (v in seq_len(q)) {
            b <- Z[, v]
            g2 <- g2 + n * a^2 * b^2 + a^2 * w$within(b^2) + b^2 * w$within(a^2) + 4 * a * b * w$within(a * b) -
                2 * a * w$within(a * b^2) - 2 * b * w$within(a^2 * b) + w$within(a^2 * b^2)
        }
    }
    N <- n - 1
    mu <- g / q / N
    spread <- g2 / q^2 / N - mu^2
    expectation <- w$Wi * mu
    variance <- spread * (N * w$Wi2 - w$Wi^2) / (N - 1)
    group <- if (quadrants) {
        ifelse(estimate > expectation, "Negative",
               ifelse(Z[, 1L] > 0 & lz[, 1L] > 0, "High-High",
                      ifelse(Z[, 1L] <= 0 & lz[, 1L] <= 0, "Low-Low", "Other Positive")))
    } else {
        ifelse(estimate > expectation, "Negative", "Positive")
    }
    list(estimate = estimate, expectation = expectation, variance = variance,
         deviate = (estimate - expectation) / root(variance), group = group)
}
