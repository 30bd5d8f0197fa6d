# Getis-Ord's General G of non-negative variables on W, with its
# expectation and variance under randomisation, as spdep's globalG.test(x,
# mat2listw(W, style = "B"), zero.policy = TRUE) computes them: W's weights
# as given (not row standardised), the points without neighbours left out
# of n and of the sums over x. One variable gives an "htest", many a data
# frame with a row each, as moran_test() gives them.
#
# Nouns:
# - linked point: a point whose row of W has a non-zero weight;
# - G: x'Wx over the sum of x[i] x[j] over pairs i != j of linked points;
# - power sums: the sums over the linked points of x, x^2, x^3 and x^4,
#   which, with W's constants S0, S1 and S2, give G's variance.

general_g_test <- function(x, W, alternative = "greater", variables = "columns", p.adjust = "none",
                           group = NULL) {
    xname <- deparse1(substitute(x))
    wname <- deparse1(substitute(W))
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(general_g_parts(x, W, alternative, variables, p.adjust, xname, wname))
    }
    alternative <- check_alternative(alternative)
    rows <- check_choice(variables, c("columns", "rows"), "variables", last = " or ") == "rows"
    rows <- rows || is_omics_object(x)
    x <- omics_layer(x)
    method <- check_p_adjust(p.adjust)
    # With groups, the test of each group alone (grouped_tests(), stat-engine.R).
    if (!is.null(group)) {
        run <- function(x, W, m) general_g_test(x, W, alternative, if (rows) "rows" else "columns")
        return(grouped_tests(x, W, group, rows, run, method,
                             as_rows = function(res) if (inherits(res, "htest")) htest_row(res, "G") else res))
    }
    W <- as_weights(W)
    if (is.numeric(x) && is.null(dim(x)) && length(x) > 0L && !anyNA(x) && all(x == 0)) {
        stopf("'x' is all zero: General G is undefined", class = "x")
    }
    vars <- test_variables(x, W, "General G", rows)
    S <- as_sparse(W)
    r <- check_row_sums(rowSums(S))
    linked <- r > 0
    m <- sum(linked)
    if (m < 4L) {
        stopf("the variance of General G needs at least 4 points with neighbours; 'W' has %d", m, class = "W")
    }
    constants <- list(m = m, S0 = sum(S@x), S1 = sum((S + t(S))@x^2) / 2, S2 = sum((r + colSums(S))^2))
    parts <- lapply(feature_batches(nrow(S), vars$count), function(j) {
        general_g_columns(vars$columns(j), S, linked)
    })
    general_g_result(parts, constants, vars, rows, method, alternative, xname, wname, m, nrow(S))
}

# The tests of General G from the batches' sums (`parts`, general_g_columns())
# and W's constants, for `vars` (test_variables()) of m points with
# neighbours among n: checked, then as a table of a row a variable or an
# "htest".
general_g_result <- function(parts, constants, vars, rows, method, alternative, xname, wname, m, n) {
    gather <- function(field) unlist(lapply(parts, `[[`, field))
    negative <- gather("negative")
    if (any(negative)) {
        if (!vars$table) stopf("'x' has negative values: General G needs non-negative values", class = "x")
        stopf("'x' has negative values in %s: General G needs non-negative values: %s",
              if (rows) "rows" else "columns", name_list(vars$labels[negative]), class = "x")
    }
    res <- general_g_moments(gather("G"), gather("sx"), gather("sx2"), gather("sx3"), gather("sx4"), constants)
    undefined <- !is.finite(res$G) | gather("constant")
    res <- lapply(res, function(v) replace(v, undefined, NA_real_))
    if (!vars$table && undefined) {
        stopf("'x' has fewer than two non-zero values at the points with neighbours: General G is undefined",
              class = "x")
    }
    if (any(undefined)) {
        warnf("'x' has columns that are constant or have fewer than two non-zero values at the points with neighbours, whose tests are NA: %s",
              name_list(vars$labels[undefined]), class = "constant")
    }
    if (any(res$variance < 0, na.rm = TRUE)) {
        warnf("the variance of General G is negative%s: 'x' and 'W' do not meet the assumptions of the test under randomisation",
              if (vars$table) paste0(" for columns ", name_list(vars$labels[which(res$variance < 0)])) else "",
              class = "variance")
    }
    deviate <- (res$G - res$expectation) / sqrt(ifelse(res$variance < 0, NaN, res$variance))
    p <- normal_p_value(deviate, alternative)
    if (vars$table) {
        out <- data.frame(variable = vars$labels, G = res$G, expectation = res$expectation,
                          variance = res$variance, statistic = deviate, p.value = p, stringsAsFactors = FALSE)
        if (method != "none") out$p.adjusted <- stats::p.adjust(out$p.value, method)
        return(out)
    }
    structure(list(
        statistic = c("Global G statistic standard deviate" = deviate),
        p.value = p,
        estimate = c("Global G statistic" = res$G, Expectation = res$expectation, Variance = res$variance),
        alternative = alternative,
        method = "Getis-Ord global G statistic",
        data.name = paste0(xname, "\nweights: ", wname,
                           if (m < n) "\nn reduced by no-neighbour observations", "\n")),
        class = "htest")
}

# ---- general_g_test helpers ----

# The p-values of standard deviates under `alternative`.
normal_p_value <- function(deviate, alternative) {
    switch(alternative,
           greater = pnorm(deviate, lower.tail = FALSE),
           less = pnorm(deviate),
           two.sided = 2 * pnorm(abs(deviate), lower.tail = FALSE))
}

# For the columns of X: whether each has a negative value or is constant, x'Wx and the
# power sums over the linked points. Each column is first divided by a
# power of two near its largest value, which changes neither G nor its
# deviate (both are ratios of sums of the same degree in x) but keeps the
# fourth powers from overflowing.
general_g_columns <- function(X, S, linked) {
    negative <- colSums(X < 0) > 0
    constant <- colSums(X != rep(X[1L, ], each = nrow(X))) == 0
    largest <- apply(X, 2L, max)
    scale <- ifelse(largest > 0, 2^floor(log2(pmax(largest, .Machine$double.xmin))), 1)
    X <- X / rep(scale, each = nrow(X))
    lag <- as.matrix(S %*% X)
    A <- X[linked, , drop = FALSE]
    squares <- A * A
    list(negative = negative, constant = constant, G = colSums(X * lag), sx = colSums(A), sx2 = colSums(squares),
         sx3 = colSums(squares * A), sx4 = colSums(squares * squares))
}

# G, its expectation and its variance under randomisation (Getis and Ord
# 1992, with spdep's coefficients), from x'Wx, the power sums and W's
# constants, with n the number of linked points.
general_g_moments <- function(numerator, sx, sx2, sx3, sx4, w) {
    n <- as.numeric(w$m)
    n1 <- n - 1
    n2 <- n - 2
    n3 <- n - 3
    S02 <- w$S0^2
    denominator <- sx^2 - sx2
    G <- ifelse(denominator > 0, numerator / denominator, NA_real_)
    EG <- w$S0 / (n * n1)
    B0 <- (n^2 - 3 * n + 3) * w$S1 - n * w$S2 + 3 * S02
    B1 <- -((n^2 - n) * w$S1 - 2 * n * w$S2 + 6 * S02)
    B2 <- -(2 * n * w$S1 - (n + 3) * w$S2 + 6 * S02)
    B3 <- 4 * n1 * w$S1 - 2 * (n + 1) * w$S2 + 8 * S02
    B4 <- w$S1 - w$S2 + S02
    VG <- (B0 * sx2^2 + B1 * sx4 + B2 * sx^2 * sx2 + B3 * sx * sx3 + B4 * sx^4) /
        (denominator^2 * n * n1 * n2 * n3) - EG^2
    VG[is.na(G)] <- NA_real_
    list(G = G, expectation = ifelse(is.na(G), NA_real_, EG), variance = VG)
}
