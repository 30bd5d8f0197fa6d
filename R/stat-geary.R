# Geary's C test of one variable or of many at once, on any square matrix of
# non-negative weights, as spdep's geary.test(x, mat2listw(W, style = "W"),
# zero.policy = TRUE) computes it (adjust.n = TRUE). W is prepared once for
# all variables (stat-engine.R).

# C and its moments for each column. The sum over i and j of
# W*[i, j] (z[i] - z[j])^2 expands to sum(z^2 (r + c)) - 2 z'W*z, with r and
# c the row and column sums of W*. As in spdep, m counts the points with
# neighbours (S0 = m, and the kurtosis takes m) while the variance also
# takes n, the number of all points, in some of its terms.
geary_moments <- function(w, n, sums, randomisation) {
    m <- w$m
    S02 <- m^2
    C <- (m - 1) * (sums$weighted - 2 * sums$quad) / (2 * m * sums$zz)
    if (randomisation) {
        K <- m * sums$z4 / sums$zz^2
        VC <- (m - 1) * w$S1 * (m^2 - 3 * n + 3 - K * (m - 1)) -
            (m - 1) * w$S2 * (m^2 + 3 * n - 6 - K * (m^2 - n + 2)) / 4 +
            S02 * (m^2 - 3 - K * (m - 1)^2)
        VC <- VC / (n * (m - 2) * (m - 3) * S02)
    } else {
        VC <- rep(((2 * w$S1 + w$S2) * (m - 1) - 4 * S02) / (2 * (n + 1) * S02), length(C))
    }
    list(estimate = C, expectation = rep(1, length(C)), variance = VC, difference = 1 - C)
}

# The work of geary_test(), given the names of x and W for the result and,
# for the tests, a `path` that forces the dense or the sparse one. With
# `group`, a test of each group (grouped_global_test(), stat-engine.R).
geary_test_impl <- function(x, W, alternative, randomisation, xname, wname, path = NULL,
                            variables = "columns", p.adjust = "none", group = NULL, pooled = FALSE) {
    alternative <- check_alternative(alternative)
    randomisation <- check_flag(randomisation, "randomisation")
    rows <- check_orientation(variables)
    rows <- rows || is_omics_object(x)
    x <- omics_layer(x)
    method <- check_p_adjust(p.adjust)
    pooled <- check_pooled(pooled, group)
    run <- function(x, W) {
        global_test(x, W, "C", "Geary's C", geary_moments, alternative, randomisation,
                    weighted = TRUE, path = path, rows = rows)
    }
    if (!is.null(group)) return(grouped_global_test(x, W, group, rows, "C", run, method, pooled))
    res <- run(x, W)
    text <- if (alternative == "two.sided") alternative else paste("Expectation", alternative, "than statistic")
    global_result(res, "C", "Geary C", text, randomisation, xname, wname, res$n, method)
}

geary_test <- function(x, W, alternative = "greater", randomisation = TRUE, variables = "columns",
                       p.adjust = "none", group = NULL, pooled = FALSE) {
    if (inherits(W, "weights_parts")) {
        return(global_test_parts(x, W, "C", alternative, randomisation, variables, p.adjust, group,
                                 deparse1(substitute(x)), deparse1(substitute(W))))
    }
    geary_test_impl(x, W, alternative, randomisation, deparse1(substitute(x)), deparse1(substitute(W)),
                    variables = variables, p.adjust = p.adjust, group = group, pooled = pooled)
}
