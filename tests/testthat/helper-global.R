# What the tests of moran_test(), geary_test() and moran_mc() share: small
# weights matrices with known traits, random points with duplicates and
# points without neighbours, the textbook formulas of Moran's I on full
# matrices, and spdep's weights lists.

# Moran's I test by the textbook formulas, on full matrices: the rows of W
# with neighbours standardised to sum to one, n counting those points, the
# mean and the kurtosis over all points.
textbook_moran <- function(x, W, randomisation = TRUE) {
    s <- rowSums(W)
    V <- W / ifelse(s > 0, s, 1)
    m <- sum(s > 0)
    z <- x - mean(x)
    S0 <- sum(V)
    S1 <- sum((V + t(V))^2) / 2
    S2 <- sum((rowSums(V) + colSums(V))^2)
    I <- m / S0 * sum(z * (V %*% z)) / sum(z^2)
    K <- length(x) * sum(z^4) / sum(z^2)^2
    EI <- -1 / (m - 1)
    VI <- if (randomisation) {
        (m * ((m^2 - 3 * m + 3) * S1 - m * S2 + 3 * S0^2) -
             K * ((m^2 - m) * S1 - 2 * m * S2 + 6 * S0^2)) /
            ((m - 1) * (m - 2) * (m - 3) * S0^2) - EI^2
    } else {
        (m^2 * S1 - m * S2 + 3 * S0^2) / ((m^2 - 1) * S0^2) - EI^2
    }
    c(I = I, EI = EI, VI = VI, Z = (I - EI) / sqrt(VI))
}

fields <- function(res) c(unname(res$estimate), unname(res$statistic))

# A path 1 - 2 - 3 - 4 and point 5 without neighbours.
path <- rbind(c(0, 1, 0, 0, 0),
              c(1, 0, 1, 0, 0),
              c(0, 1, 0, 1, 0),
              c(0, 0, 1, 0, 0),
              c(0, 0, 0, 0, 0))
path_x <- c(1, 2, 4, 8, 5)

# Weighted, not symmetric, not standardised; point 3 is its own neighbour,
# point 5 has no neighbours but is one of point 6's.
odd <- rbind(c(0, 2, 0, 0.5, 0, 0),
             c(1, 0, 3, 0, 0, 0),
             c(0, 0, 0.7, 1, 0, 2),
             c(4, 0, 1, 0, 0, 0),
             c(0, 0, 0, 0, 0, 0),
             c(0, 1, 0, 0, 5, 0))
odd_x <- c(3.2, -1, 0.5, 7, 2, -4)

# Random points with duplicates, and a threshold that leaves some points
# without neighbours.
scattered <- function(n, seed) {
    set.seed(seed)
    p <- matrix(runif(2 * n), n)
    p[1:10, ] <- p[11:20, ]
    list(W = rcpp_spatial_weights(p, 0.06), x = p[, 1] - 2 * p[, 2] + rnorm(n))
}

# spdep's weights list of W. mat2listw takes zero.policy only in later
# spdep releases, which warn of the sub-graphs; earlier ones warn of the rows
# without neighbours.
to_listw <- function(W) {
    if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
        suppressWarnings(spdep::mat2listw(W, style = "W", zero.policy = TRUE))
    } else {
        suppressWarnings(spdep::mat2listw(W, style = "W"))
    }
}

skip_unless_spdep <- function() {
    skip_if_not_installed("spdep")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "spdep's own code is slow under valgrind")
}

# The tests on a chosen path, "dense" or "sparse", as the exported functions
# would give them.
moran_test_on <- function(path, x, W, alternative = "greater", randomisation = TRUE) {
    quorvex:::moran_test_impl(x, W, alternative, randomisation, "x", "W", path)
}
geary_test_on <- function(path, x, W, alternative = "greater", randomisation = TRUE) {
    quorvex:::geary_test_impl(x, W, alternative, randomisation, "x", "W", path)
}
moran_mc_on <- function(path, x, W, nsim, alternative = "greater") {
    quorvex:::moran_mc_impl(x, W, nsim, alternative, "x", "W", path)
}

# The value of expr with the tuning sizes of `sizes` (a named list, without
# the "quorvex." of their options) set for its evaluation only.
with_tuning <- function(sizes, expr) {
    old <- options(setNames(sizes, paste0("quorvex.", names(sizes))))
    on.exit(options(old))
    expr
}

# The class of the package's error whose message is `message`: that of what
# the message blames first. 'x' and 'y' (the variables) are "x"; 'W', and
# its rows as the tests read them, "W"; any other argument "argument".
error_class <- function(message) {
    kind <- if (grepl("^'[xy]'", message)) {
        "x"
    } else if (grepl("'W'", message) || startsWith(message, "a point has")) {
        "W"
    } else {
        "argument"
    }
    paste0("quorvex_error_", kind)
}

# Tests of the R code alone, which valgrind and the sanitizers see no
# differently from the plain suite: they run in the plain suite only.
skip_on_memcheck <- function() {
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")) || nzchar(Sys.getenv("QUORVEX_SANITIZE")),
            "R code only: covered by the plain suite")
}

# Tests under a future plan: the workers are processes of their own, which
# valgrind and the sanitizers would not see.
skip_unless_plans <- function() {
    skip_on_cran()
    skip_if_not_installed("future")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")) || nzchar(Sys.getenv("QUORVEX_SANITIZE")),
            "the workers would run outside the checked build")
}

# The value of code under plan(strategy, ...), the plan restored after it.
under_plan <- function(strategy, ..., code) {
    old <- future::plan(strategy, ...)
    on.exit(future::plan(old), add = TRUE)
    code
}
