# Values of the weights: the worked example, the rules at their edges, and
# bit-identity with the plain-R reference on awkward inputs.

square <- rbind(c(0, 0), c(3, 4), c(0, 4), c(6, 8))

test_that("the four-point example gives the row-standardised weights", {
    W <- rcpp_spatial_weights(square, 5)
    expect_equal(W, rbind(c(0, 4/9, 5/9, 0),
                          c(3/11, 0, 5/11, 3/11),
                          c(3/7, 4/7, 0, 0),
                          c(0, 1, 0, 0)), tolerance = 1e-15)
    expect_same_bits(W, ref_weights(square, 5))
    # Not symmetric once standardised.
    expect_false(W[1, 2] == W[2, 1])

    # Just under the two distances of exactly 5, those links drop out and
    # point 4 is left without neighbours.
    W <- rcpp_spatial_weights(square, 4.999)
    expect_equal(W, rbind(c(0, 0, 1, 0),
                          c(0, 0, 1, 0),
                          c(3/7, 4/7, 0, 0),
                          c(0, 0, 0, 0)), tolerance = 1e-15)
    expect_same_bits(W, ref_weights(square, 4.999))
})

test_that("the result is a plain n-by-n double matrix", {
    rownames(square) <- letters[1:4]
    colnames(square) <- c("x", "y")
    W <- rcpp_spatial_weights(square, 5)
    expect_identical(typeof(W), "double")
    expect_identical(attributes(W), list(dim = c(4L, 4L)))

    empty <- rcpp_spatial_weights(matrix(0, 0, 2), 1)
    expect_identical(attributes(empty), list(dim = c(0L, 0L)))
    expect_identical(typeof(empty), "double")
    expect_identical(rcpp_spatial_weights(matrix(0, 0, 0), 1), matrix(0, 0, 0))
    expect_identical(rcpp_spatial_weights(matrix(7, 1, 3), Inf), matrix(0, 1, 1))
    expect_identical(rcpp_spatial_weights(matrix(0, 5, 0), Inf), matrix(0, 5, 5))
})

test_that("thresholds that link nothing give the zero matrix, Inf links all", {
    x <- matrix(c(0, 1, 3, 7), ncol = 1)
    for (t in list(0, -1, NaN, NA, NA_integer_, -Inf, FALSE)) {
        expect_identical(rcpp_spatial_weights(x, t), matrix(0, 4, 4), info = deparse(t))
    }
    W <- rcpp_spatial_weights(x, Inf)
    expect_true(all(W[row(W) != col(W)] > 0))
    expect_equal(rowSums(W), rep(1, 4), tolerance = 1e-15)
    # Integer and logical thresholds are the equal doubles.
    expect_identical(rcpp_spatial_weights(x, 3L), rcpp_spatial_weights(x, 3))
    expect_identical(rcpp_spatial_weights(x, TRUE), rcpp_spatial_weights(x, 1))
    expect_identical(rcpp_spatial_weights(x, 3 + 0i), rcpp_spatial_weights(x, 3))
    expect_identical(rcpp_spatial_weights(x, as.raw(3)), rcpp_spatial_weights(x, 3))
})

test_that("duplicates and points with missing or infinite coordinates are never linked", {
    # Point 2 duplicates point 1 and is its only point in reach: both keep
    # zero rows. Points 4 and 5 have NA and Inf coordinates.
    x <- rbind(c(0, 0), c(0, 0), c(10, 0), c(NA, 0), c(Inf, 0), c(11, 0))
    W <- rcpp_spatial_weights(x, 2)
    expect_identical(W[1:2, ], matrix(0, 2, 6))
    expect_identical(W[4:5, ], matrix(0, 2, 6))
    expect_identical(W[, 4:5], matrix(0, 6, 2))
    expect_identical(W[3, 6], 1)
    expect_identical(W[6, 3], 1)
    # An infinite threshold does not link them either.
    W <- rcpp_spatial_weights(x, Inf)
    expect_identical(W[4:5, ], matrix(0, 2, 6))
    expect_identical(W[1, 2], 0)

    # Integer and logical coordinates are the equal doubles; NA isolates.
    xi <- matrix(c(0L, 3L, NA, 0L, 4L, 1L), 3)
    expect_identical(rcpp_spatial_weights(xi, 10), rcpp_spatial_weights(xi + 0, 10))
    expect_identical(rcpp_spatial_weights(xi, 10)[3, ], c(0, 0, 0))
    xl <- matrix(c(TRUE, FALSE, NA, TRUE), 4, 1)
    expect_identical(rcpp_spatial_weights(xl, 1), rcpp_spatial_weights(xl + 0, 1))
})

test_that("extreme differences are measured without overflow or underflow", {
    # 1e308 - (-1e308) overflows: those two are not linked, but each is
    # linked to 0.
    x <- matrix(c(1e308, -1e308, 0), ncol = 1)
    expect_identical(rcpp_spatial_weights(x, Inf),
                     rbind(c(0, 0, 1), c(0, 0, 1), c(0.5, 0.5, 0)))

    # Squares that underflow (or overflow) still give distances 5 and 10
    # times the scale, so the weights of point 1 are 2/3 and 1/3.
    for (scale in c(1e-200, 1e200)) {
        x <- rbind(c(0, 0), c(3, 4), c(6, 8)) * scale
        W <- rcpp_spatial_weights(x, 10 * scale)
        expect_equal(W[1, ], c(0, 2/3, 1/3), tolerance = 1e-15, info = scale)
        expect_same_bits(W, ref_weights(x, 10 * scale))
    }

    # 1/d overflows for a subnormal distance: the infinite entries of those
    # rows become NaN and their finite entries 0.
    x <- matrix(c(0, 1e-310, 1), ncol = 1)
    W <- rcpp_spatial_weights(x, Inf)
    expect_identical(is.nan(W), rbind(c(FALSE, TRUE, FALSE), c(TRUE, FALSE, FALSE),
                                      c(FALSE, FALSE, FALSE)))
    expect_identical(W[1:2, 3], c(0, 0))
    expect_identical(W[3, ], c(0.5, 0.5, 0))
})

test_that("the weights match the reference bit for bit on awkward inputs", {
    set.seed(42)
    grid <- function(n, k) matrix(sample(0:4, n * k, replace = TRUE), n, k)
    cases <- list(
        "k = 0" = list(matrix(0, 6, 0), 1),
        "k = 1, uniform" = list(matrix(runif(9), ncol = 1), 0.4),
        "k = 2, uniform" = list(matrix(runif(30), ncol = 2), 0.5),
        "k = 3, normal, Inf" = list(matrix(rnorm(33), ncol = 3), Inf),
        "k = 4, grid with duplicates" = list(grid(13, 4), 2),
        "k = 5, grid" = list(grid(11, 5), 3),
        "k = 5, Inf" = list(matrix(rnorm(35), ncol = 5), Inf),
        "NA, NaN and Inf coordinates" = list(
            rbind(c(0, 0, 0), c(NA, 1, 0), c(1, NaN, 0), c(Inf, 0, 1), c(-Inf, 1, 1),
                  c(1, 1, 1), c(0.5, 0.5, 0.5)), 5),
        "overflowing differences" = list(
            rbind(c(1e308, 0), c(-1e308, 0), c(0, 0), c(1e200, 1e200), c(-1e155, 3e154)), Inf),
        "underflowing differences" = list(
            rbind(c(0, 0), c(3e-200, 4e-200), c(1e-320, 0), c(0, 5e-324), c(2e-170, 0)), 1e-150),
        "weights overflowing to Inf" = list(
            rbind(c(0, 0), c(0, 1e-310), c(0, 1), c(2e-310, 0), c(0, 1e-300)), Inf),
        "huge finite distances" = list(rbind(c(1.5e308, 1.5e308), c(0, 0), c(1, 1)), Inf),
        "threshold 0" = list(grid(8, 2), 0),
        "negative threshold" = list(grid(8, 2), -3),
        "NaN threshold" = list(grid(8, 2), NaN),
        "NA threshold" = list(grid(8, 2), NA),
        "integer threshold" = list(grid(9, 2), 2L),
        "logical threshold" = list(grid(9, 2), TRUE),
        "integer coordinates with NA" = list(matrix(c(0:9, NA, 3L), 6), 4),
        "logical coordinates" = list(matrix(c(TRUE, FALSE, NA, TRUE, TRUE, FALSE), 3), 1),
        "tiny threshold" = list(rbind(0, 1e-170, 3e-162, 1), 2.5e-162),
        "huge threshold" = list(rbind(0, 1e154, 1.3e154, -1e154), 1.3407807929942596e154)
    )
    for (label in names(cases)) {
        x <- cases[[label]][[1]]
        t <- cases[[label]][[2]]
        expect_same_bits(rcpp_spatial_weights(x, t), ref_weights(x, t), label = label)
    }
})

test_that("every size of tile and vector edge matches the reference", {
    set.seed(7)
    for (n in c(1:70, 97, 128, 129, 255)) {
        k <- n %% 8L
        # Points on a coarse grid, so that distances tie with the threshold
        # and duplicates occur, with a sprinkling of NA.
        x <- matrix(sample(c(0:5, NA), n * k, replace = TRUE, prob = c(rep(1, 6), 0.05)), n, k)
        t <- c(2, Inf, sqrt(5))[n %% 3L + 1L]
        expect_same_bits(rcpp_spatial_weights(x, t), ref_weights(x, t),
                         label = sprintf("n = %d, k = %d, threshold %g", n, k, t))
    }
    for (k in 0:7) {
        x <- matrix(rnorm(301 * k), 301, k)
        expect_same_bits(rcpp_spatial_weights(x, 1.5), ref_weights(x, 1.5),
                         label = sprintf("n = 301, k = %d", k))
    }
})

test_that("the arguments are left unchanged and nothing is printed", {
    x <- matrix(runif(40), 20, 2, dimnames = list(NULL, c("x", "y")))
    xi <- matrix(1:40, 20, 2)
    t <- 0.3
    copies <- list(x + 0, xi + 0L, t + 0)
    attributes(copies[[1]]) <- attributes(x)
    expect_silent(W <- rcpp_spatial_weights(x, t))
    expect_silent(rcpp_spatial_weights(xi, 5L))
    expect_identical(list(x, xi, t), copies)
    # The result shares no memory with the input.
    W[1, 1] <- 99
    expect_identical(x, copies[[1]])
})
