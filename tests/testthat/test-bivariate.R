# bivariate_moran(): I and Lee's L of every pair against their formulas in
# plain R and against spdep, sparse and dense features either way round,
# the permutation tests of chosen pairs against the same draws replayed by
# hand, and the errors.

# The formulas on full matrices: W's rows with neighbours standardised, m
# the number of such points, the deviations over all n points.
bivariate_reference <- function(X, Y, W) {
    s <- rowSums(W)
    V <- W / ifelse(s > 0, s, 1)
    unit <- function(M) {
        Z <- sweep(M, 2, colMeans(M))
        sweep(Z, 2, sqrt(colSums(Z^2)), "/")
    }
    A <- unit(X)
    B <- unit(Y)
    list(I = t(A) %*% V %*% B, L = nrow(W) / sum(s > 0) * t(V %*% A) %*% (V %*% B))
}

bivariate_fixture <- function() {
    set.seed(5)
    n <- 80
    W <- rcpp_spatial_weights(matrix(runif(2 * n), n), 0.2)
    W[1:3, ] <- 0
    X <- cbind(a = rpois(n, 1) * (runif(n) < 0.3), b = rpois(n, 3), c = 1e9 + rnorm(n), d = rnorm(n))
    Y <- cbind(e = rpois(n, 2) * (runif(n) < 0.5), f = runif(n))
    list(W = W, X = X, Y = Y)
}

test_that("I and L of every pair follow their formulas, for every form of x and y", {
    f <- bivariate_fixture()
    ref <- bivariate_reference(f$X, f$Y, f$W)
    same <- bivariate_reference(f$X, f$X, f$W)
    sparse <- function(M) Matrix::Matrix(M, sparse = TRUE)
    cases <- list(
        list("base", f$X, f$Y, "columns"),
        list("sparse", sparse(f$X), sparse(f$Y), "columns"),
        list("sparse by rows", Matrix::t(sparse(f$X)), Matrix::t(sparse(f$Y)), "rows"),
        list("triplets by rows, base y", as(Matrix::t(sparse(f$X)), "TsparseMatrix"), t(f$Y), "rows"))
    for (W in list(f$W, sparse(f$W))) {
        for (case in cases) {
            res <- bivariate_moran(case[[2]], W, case[[3]], variables = case[[4]])
            expect_identical(dimnames(res$I), list(colnames(f$X), colnames(f$Y)))
            # The large mean of c costs the plain-R deviations digits.
            expect_equal(unclass(res$I), ref$I, tolerance = 1e-7, label = case[[1]])
            expect_equal(unclass(res$L), ref$L, tolerance = 1e-7, label = case[[1]])
            expect_equal(bivariate_moran(case[[2]], W, variables = case[[4]]), list(I = same$I, L = same$L),
                         tolerance = 1e-7, label = case[[1]])
        }
    }
    # Sparse and dense forms agree to the last digits, the large mean included.
    expect_equal(bivariate_moran(sparse(f$X), f$W, sparse(f$Y)), bivariate_moran(f$X, f$W, f$Y),
                 tolerance = 1e-12)
    expect_warning(res <- bivariate_moran(cbind(f$X, k = 2), f$W, f$Y), "constant features, whose statistics are NA: k")
    expect_true(all(is.na(res$I["k", ])) && !anyNA(res$I[1:4, ]))
})

test_that("I and L are spdep's moran_bv() statistic and lee()'s L", {
    skip_unless_spdep()
    f <- bivariate_fixture()
    W <- f$W[-(1:3), -(1:3)]
    X <- f$X[-(1:3), c("a", "b", "d")]
    lw <- to_listw(W)
    res <- bivariate_moran(Matrix::Matrix(X, sparse = TRUE), W)
    for (a in colnames(X)) {
        for (b in colnames(X)) {
            set.seed(1)
            expect_equal(res$I[a, b], spdep::moran_bv(X[, a], X[, b], lw, nsim = 2)$t0, tolerance = 1e-10)
            expect_equal(res$L[a, b], spdep::lee(X[, a], X[, b], lw, nrow(X))$L, tolerance = 1e-10)
        }
    }
})

test_that("the permutation tests of pairs give the tests replayed by hand with the same seed", {
    f <- bivariate_fixture()
    pairs <- cbind(c("a", "b", "a", "d"), c("e", "e", "f", "f"))
    n <- nrow(f$W)
    nsim <- 39
    statistic <- function(order) {
        r <- bivariate_reference(f$X[order, ], f$Y[order, ], f$W)
        cbind(r$I[pairs], r$L[pairs])
    }
    set.seed(11)
    observed <- statistic(seq_len(n))
    simulated <- lapply(seq_len(nsim), function(i) statistic(sample.int(n)))
    rank <- Reduce(`+`, lapply(simulated, function(s) (s < observed) + (s == observed) / 2)) + 1
    p <- (pmax(nsim - rank, 0) + 1) / (nsim + 1)
    for (values in c(2^18, 200)) {
        res <- with_tuning(list(feature_values = values, permutation_values = 300), {
            set.seed(11)
            bivariate_moran(Matrix::Matrix(f$X, sparse = TRUE), f$W, f$Y, nsim = nsim, pairs = pairs)
        })
        expect_identical(names(res), c("x", "y", "I", "I.p.value", "L", "L.p.value"))
        expect_identical(unname(as.matrix(res[, 1:2])), unname(pairs))
        expect_equal(cbind(res$I, res$L), observed, tolerance = 1e-7)
        expect_equal(cbind(res$I.p.value, res$L.p.value), p, label = sprintf("%d values a batch", values))
    }
})

test_that("bad arguments give their own errors", {
    f <- bivariate_fixture()
    cases <- list(
        list(list(f$X, f$W, f$Y[-1, ]), "'y' has 79 rows but 'W' has 80 rows"),
        list(list(f$X, f$W, nsim = 9), "'pairs' must be given with 'nsim'"),
        # Each check names the argument it checks.
        list(list(f$X[, 1], f$W, f$Y[1:5, 1]), "'y' has 5 values but 'W' has 80 rows"),
        list(list(f$X, f$W, as.character(f$Y[, 1])), "'y' must be a numeric vector"),
        list(list(f$X, f$W, replace(f$Y, 3, NA)), "'y' has NA, NaN or infinite values in columns: e"),
        list(list(f$X[, 1], f$W, rep(1, 80)), "'y' is constant: the bivariate Moran's I is undefined"),
        list(list(f$X, f$W, t(f$Y), variables = "rows"),
             "'x' has 4 columns but 'W' has 80 rows; its 80 rows are W's points with variables = \"columns\""),
        # An argument that cannot take effect.
        list(list(f$X, f$W, f$Y, pairs = cbind("a", "e")),
             "'pairs' chooses the pairs of the permutation tests, which run only with 'nsim' > 0"),
        list(list(f$X, f$W, nsim = -1), "'nsim' must be a whole number of at least 0"),
        list(list(f$X, f$W, f$Y, nsim = 9, pairs = cbind("a", "g")),
             "'pairs' names features that 'x' or 'y' does not have: g"),
        list(list(f$X, f$W, nsim = 9, pairs = c("a", "b")),
             "'pairs' must be a two-column matrix of the names of features of 'x' and 'y'"),
        list(list(f$X, matrix(0, 80, 80)), "the bivariate Moran's I needs at least one point with neighbours; 'W' has 0"),
        list(list(f$X, f$W, variables = "both"), "'variables' must be one of \"columns\" or \"rows\""))
    for (case in cases) {
        err <- tryCatch({ do.call(bivariate_moran, case[[1]]); NULL }, error = function(e) e)
        expect_s3_class(err, error_class(case[[2]]))
        expect_identical(conditionMessage(err), case[[2]])
    }
})
