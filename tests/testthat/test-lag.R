# The spatial lag of a vector or of the columns of a matrix, for every kind
# of W, with the points' names.

test_that("the lag is W x in the form of x, for every kind of W, named by W's points", {
    set.seed(11)
    xy <- matrix(runif(60), 30, dimnames = list(sprintf("p%02d", 1:30), NULL))
    W <- spatial_weights(xy, 0.3)
    x <- rnorm(30)
    X <- cbind(a = x, b = runif(30))
    expected <- setNames(as.vector(W %*% x), rownames(xy))
    kinds <- list(dense = W, sparse = as(W, "CsparseMatrix"), dge = Matrix::Matrix(W, sparse = FALSE))
    for (kind in names(kinds)) {
        expect_equal(spatial_lag(kinds[[kind]], x), expected, tolerance = 1e-15, label = kind)
        got <- spatial_lag(kinds[[kind]], X)
        expect_true(is.matrix(got) && !isS4(got), label = kind)
        expect_equal(got, W %*% X, tolerance = 1e-15, label = kind)
        expect_identical(dimnames(got), list(rownames(xy), c("a", "b")), label = kind)
    }
    expect_equal(spatial_lag(W, as.data.frame(X)), W %*% X, tolerance = 1e-15)
    # Without names on W, those of x; 0/1 values as numbers.
    unnamed <- unname(W)
    expect_identical(names(spatial_lag(unnamed, setNames(x, letters[c(1:26, 1:4)]))),
                     letters[c(1:26, 1:4)])
    expect_equal(spatial_lag(unnamed, x > 0), as.vector(unnamed %*% (x > 0)), tolerance = 1e-15)
    # A point without neighbours lags 0; a missing value reaches its neighbours' lags alone.
    y <- x
    y[1] <- NA
    lag <- spatial_lag(unnamed, y)
    expect_identical(is.na(lag), unnamed[, 1] > 0)
})

test_that("the lag agrees with spdep's lag.listw() on the same weights", {
    skip_if_not_installed("spdep")
    set.seed(12)
    xy <- matrix(runif(80), 40)
    W <- spatial_weights(xy, 0.25)
    x <- rnorm(40)
    lw <- spdep::mat2listw(W, style = "W")
    expect_equal(spatial_lag(W, x), spdep::lag.listw(lw, x, zero.policy = TRUE), tolerance = 1e-14)
})

test_that("the lag's errors name the argument and carry its class", {
    W <- spatial_weights(matrix(runif(20), 10), 0.5)
    cases <- list(
        list(W[, 1:9], 1:10, "'W' must be a square numeric matrix", "quorvex_error_W"),
        list(-W, 1:10, "'W' has negative entries", "quorvex_error_W"),
        list(W, 1:9, "'x' has 9 values but 'W' has 10 rows", "quorvex_error_x"),
        list(W, matrix(1, 9, 2), "'x' has 9 rows but 'W' has 10 rows", "quorvex_error_x"),
        list(W, letters[1:10], "'x' must be a numeric vector or matrix", "quorvex_error_x"))
    for (case in cases) {
        err <- tryCatch(spatial_lag(case[[1]], case[[2]]), error = function(e) e)
        expect_identical(conditionMessage(err), case[[3]])
        expect_s3_class(err, case[[4]])
    }
})

test_that("x named in another order than W's points is refused, not lagged in the wrong places", {
    xy <- matrix(runif(20), 10, dimnames = list(letters[1:10], NULL))
    W <- spatial_weights(xy, 0.5)
    x <- setNames(runif(10), letters[1:10])
    expect_identical(spatial_lag(W, x[letters[1:10]]), spatial_lag(W, unname(x)))
    expect_error(spatial_lag(W, rev(x)), "in another order: reorder it as W's rows, x\\[rownames\\(W\\)\\]",
                 class = "quorvex_error_x")
    expect_error(spatial_lag(W, cbind(v = x)[10:1, , drop = FALSE]), "x\\[rownames\\(W\\), \\]",
                 class = "quorvex_error_x")
    expect_error(spatial_lag(W, setNames(x, LETTERS[1:10])), "names points that 'W' does not: A, B, C, D, E",
                 class = "quorvex_error_x")
})
