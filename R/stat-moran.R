# Moran's I test of one variable or of many at once, on any square matrix of
# non-negative weights, as spdep's moran.test(x, mat2listw(W, style = "W"),
# zero.policy = TRUE) computes it: W's rows standardised, the points without
# neighbours left out of n. W is prepared once for all variables
# (stat-engine.R).

# I and its moments for each column. As in spdep (adjust.n = TRUE), m counts
# the points with neighbours; the sums over z and the kurtosis run over all
# n points. With each row of W* that has neighbours summing to one, S0 = m
# and I = (m / S0) z'W*z / z'z reduces to z'W*z / z'z.
moran_moments <- function(w, n, sums, randomisation) {
    m <- w$m
    S0 <- m
    I <- sums$quad / sums$zz
    EI <- -1 / (m - 1)
    if (randomisation) {
        K <- n * sums$z4 / sums$zz^2
        VI <- m * (w$S1 * (m^2 - 3 * m + 3) - m * w$S2 + 3 * S0^2) -
            K * (w$S1 * (m^2 - m) - 2 * m * w$S2 + 6 * S0^2)
        VI <- VI / ((m - 1) * (m - 2) * (m - 3) * S0^2) - EI^2
    } else {
        VI <- rep((m^2 * w$S1 - m * w$S2 + 3 * S0^2) / (S0^2 * (m^2 - 1)) - EI^2, length(I))
    }
    list(estimate = I, expectation = rep(EI, length(I)), variance = VI, difference = I - EI)
}

# The work of moran_test(), given the names of x and W for the result and,
# for the tests, a `path` that forces the dense or the sparse one. With
# `group`, a test of each group (grouped_global_test(), stat-engine.R).
moran_test_impl <- function(x, W, alternative, randomisation, xname, wname, path = NULL,
                            variables = "columns", p.adjust = "none", group = NULL, pooled = FALSE) {
    alternative <- check_alternative(alternative)
    randomisation <- check_flag(randomisation, "randomisation")
    rows <- check_orientation(variables)
    rows <- rows || is_omics_object(x)
    x <- omics_layer(x)
    method <- check_p_adjust(p.adjust)
    pooled <- check_pooled(pooled, group)
    run <- function(x, W) {
        global_test(x, W, "I", "Moran's I", moran_moments, alternative, randomisation, path = path, rows = rows)
    }
    if (!is.null(group)) return(grouped_global_test(x, W, group, rows, "I", run, method, pooled))
    res <- run(x, W)
    global_result(res, "I", "Moran I", alternative, randomisation, xname, wname, res$n, method)
}

moran_test <- function(x, W, alternative = "greater", randomisation = TRUE, variables = "columns",
                       p.adjust = "none", group = NULL, pooled = FALSE) {
    if (inherits(W, "weights_parts")) {
        return(global_test_parts(x, W, "I", alternative, randomisation, variables, p.adjust, group,
                                 deparse1(substitute(x)), deparse1(substitute(W))))
    }
    moran_test_impl(x, W, alternative, randomisation, deparse1(substitute(x)), deparse1(substitute(W)),
                    variables = variables, p.adjust = p.adjust, group = group, pooled = pooled)
}
