# Local join counts of binary variables: for each point, how many of its
# links (W's non-zero entries, each counted once whatever its weight) end
# at a 1, for the points that are 1 themselves, as spdep's
# local_joincount_uni() and local_joincount_bv() count them on a weights
# list of style "B"; with the moments of the count under the conditional
# permutation (hypergeometric) and the conditional permutation test of the
# local engine (stat-local.R). On the binary W the standardised lag of a
# point is its count over its number of links k_i, so that the count is
# k_i times a lag, and the engine's simulated lags give the simulated
# counts.
#
# Glossary:
# - a: the variable whose 1s are the points tested (their counts are a_i
#   times their joins); b: the variable whose 1s at the neighbours are
#   counted, the one the permutations draw;
# - case: which a and b a call counts. One variable x: a = b = x (the
#   joins "BB" of 1s). With y, where some point is 1 in both, co-location:
#   a = b = x y (both at the point and both at the neighbour, "CLC");
#   where none is, the bivariate join count: a = x, b = y (x at the point,
#   y at the neighbour, "BJC");
# - tested: a point with a_i = 1 and at least one join, the points whose
#   p-values spdep and GeoDa report, the only ones permuted; the others'
#   z-values, simulated moments and p-values are NA.

local_join_counts <- function(x, W, y = NULL, nsim = 999, alternative = "two.sided", p.adjust = "none",
                              alpha = 0.05, variables = "columns", group = NULL) {
    rows <- check_orientation(variables)
    # Weights in parts are joined once, here, for the checks and the test.
    W <- as_weights(W)
    X <- binary_variables(x, W, rows, "x")
    S <- as_sparse(as_weights(W))
    S@x[] <- 1
    if (nrow(S) < 3L) stopf("local join counts need at least 3 points; 'W' has %d", nrow(S), class = "W")
    if (is.null(y)) {
        return(local_test(X, S, nsim, alternative, p.adjust, alpha, "columns", join_count_statistic("BB"),
                          group = group))
    }
    Y <- binary_variables(y, W, rows, "y")
    width <- max(NCOL(X), NCOL(Y))
    if (NCOL(Y) != 1L && NCOL(Y) != NCOL(X)) {
        stopf("'y' has %d variables but 'x' has %d: give one for all or one for each", NCOL(Y), NCOL(X),
              class = "x")
    }
    both <- colSums(matrix(X, ncol = NCOL(X)) * matrix(Y, ncol = NCOL(Y))[, rep_len(seq_len(NCOL(Y)), width)]) > 0
    if (any(both) && !all(both)) {
        stopf("'x' and 'y' are both 1 at some point for %s but never for %s: co-location and the bivariate join count are different statistics; test them in two calls",
              name_list(colnames(X)[both]), name_list(colnames(X)[!both]), class = "x")
    }
    if (all(both)) {
        return(local_test(X * as.vector(Y), S, nsim, alternative, p.adjust, alpha, "columns",
                          join_count_statistic("CLC"), group = group))
    }
    local_test(X, S, nsim, alternative, p.adjust, alpha, "columns", join_count_statistic("BJC"), y = Y, group = group)
}

# ---- statistics ----

# The statistic of a case (its symbol, see the glossary), for local_test().
# With b_i the point's own value of b, m the 1s of b, n the points and
# p = (m - b_i) / (n - 1) the share of 1s among the others, the count of a
# point with a_i = 1 is hypergeometric under the conditional permutation:
# its k_i neighbours draw without replacement from the n - 1 others, so
# that E = k_i p and Var = k_i p (1 - p) (n - 1 - k_i) / (n - 2). The count
# is a_i k_i times the lag of b, which is the lag of b's deviations plus the
# mean of b: a_i k_i is the orientation, a_i k_i mean(b) the offset of the
# simulated counts. A tested point is "High" where its count exceeds its
# expectation, "Low" otherwise.
join_count_statistic <- function(symbol) {
    name <- switch(symbol, BB = "local join count", CLC = "local co-location join count",
                   BJC = "bivariate local join count")
    list(
        name = name,
        symbol = symbol,
        groups = c("High", "Low"),
        exact = function(z, x, lz, lx, w, n, zz, other = NULL) {
            a <- x
            own <- if (is.null(other)) x else as.numeric(other$z > 0)
            # The 1s of b among all points, or with groups among the
            # point's own group's (n is then the size of that group).
            m <- w$within(if (is.null(other)) x else own)
            k <- w$k
            # The lag of b on the binary W is the count over k: rounded, the
            # count is exact.
            estimate <- a * round(k * lx)
            p <- (m - own) / (n - 1)
            expectation <- a * k * p
            variance <- a * k * p * (1 - p) * (n - 1 - k) / (n - 2)
            tested <- w$linked & a == 1 & estimate > 0
            deviate <- ifelse(tested, (estimate - expectation) / root(variance), NA_real_)
            list(estimate = estimate, expectation = expectation, variance = variance, deviate = deviate,
                 group = ifelse(estimate > expectation, "High", "Low"), orientation = a * k,
                 offset = a * k * m / n, tested = tested)
        },
        simulated = function(mean, variance, e) {
            list(mean = e$orientation * mean + e$offset, variance = e$orientation^2 * variance)
        })
}

# ---- inputs ----

# The binary variables of x (a vector, matrix or data frame of 0 and 1 or
# of TRUE and FALSE, or a matrix of the Matrix package) as a matrix of
# doubles, a column a variable named by its label, or a vector for a
# vector x; checked against W as test_variables() checks the variables of
# every test, then for values other than 0 and 1 and for 1s.
binary_variables <- function(x, W, rows, name) {
    if (is.factor(x) || is.character(x) || (is.data.frame(x) && any(vapply(x, is.factor, NA)))) {
        stopf("'%s' must be logical or numeric of 0 and 1: a factor or text of categories goes to join_counts()",
              name, class = "x")
    }
    vector <- is.null(dim(x))
    if (is.data.frame(x)) {
        x[] <- lapply(x, function(v) if (is.logical(v)) as.integer(v) else v)
    } else if (vector && is.logical(x)) {
        x <- stats::setNames(as.integer(x), names(x))
    }
    # A vector of 0s alone has its type, size and W checked as one with a 1
    # would, so that the error below, which tells what it lacks, comes
    # after those as the checks of values do.
    zeros <- vector && is.numeric(x) && !anyNA(x) && all(x == 0)
    vars <- test_variables(if (zeros) replace(x, 1L, 1) else x, W, "local join count", rows, name)
    X <- vars$columns(seq_len(vars$count))
    other <- colSums(X != 0 & X != 1) > 0
    if (any(other)) {
        stopf("'%s' must be 0 or 1 (or TRUE or FALSE)%s", name,
              if (vector) "" else paste0(": other values in ", name_list(vars$labels[other])), class = "x")
    }
    if (zeros || all(colSums(X) == 0)) stopf("'%s' has no 1s: its local join counts are all zero", name, class = "x")
    if (vector) return(X[, 1L])
    colnames(X) <- vars$labels
    X
}
