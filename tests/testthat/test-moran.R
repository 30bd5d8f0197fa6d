# moran_test(): a hand-worked example, the textbook formulas on full
# matrices, spdep's moran.test on the same W, and every kind of bad argument.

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

test_that("the hand-worked path gives its known I, expectation and variances", {
    # Standardised rows (0 1 0 0 0), (1/2 0 1/2 0 0), (0 1/2 0 1/2 0),
    # (0 0 1 0 0): m = 4, S0 = 4, S1 = 2.25 + 1 + 2.25 = 5.5,
    # S2 = 1.5^2 + 2.5^2 + 2.5^2 + 1.5^2 = 17. z = (-3, -2, 0, 4, 1),
    # z'z = 30, z'Wz = 6 + 3 = 9, so I = 0.3 and E = -1/3.
    # Normality: (16 * 5.5 - 4 * 17 + 3 * 16) / (16 * 15) - 1/9 = 31/180.
    # Randomisation, with K = 5 * 354 / 900 = 59/30:
    # (4 * 18.5 - 26 K) / 96 - 1/9 = 61/480.
    for (case in list(list(TRUE, 61 / 480), list(FALSE, 31 / 180))) {
        res <- moran_test(path_x, path, randomisation = case[[1]])
        expected <- c(0.3, -1 / 3, case[[2]], (0.3 + 1 / 3) / sqrt(case[[2]]))
        expect_equal(fields(res), expected, tolerance = 1e-14)
        expect_equal(unname(textbook_moran(path_x, path, case[[1]])), expected, tolerance = 1e-14)
        expect_equal(res$p.value, pnorm(expected[4], lower.tail = FALSE), tolerance = 1e-14)
    }
})

test_that("the statistic and its moments follow the textbook formulas", {
    big <- scattered(1100, 4)
    cases <- list(
        list("path with a point without neighbours", path_x, path),
        list("weighted, asymmetric, self-neighbour, island as a neighbour", odd_x, odd),
        list("301 random points, four tiles, the last one short", scattered(301, 2)$x, scattered(301, 2)$W),
        list("1100 random points, five tiles of at most 256", big$x, big$W))
    for (case in cases) {
        for (randomisation in c(TRUE, FALSE)) {
            expect_equal(fields(moran_test(case[[2]], case[[3]], randomisation = randomisation)),
                         unname(textbook_moran(case[[2]], case[[3]], randomisation)),
                         tolerance = 1e-12,
                         label = sprintf("%s, randomisation = %s", case[[1]], randomisation))
        }
    }
})

test_that("W is standardised by rows, and x may have any scale", {
    reference <- fields(moran_test(odd_x, odd))
    same <- list(
        list("rows rescaled", odd_x, odd * c(1, 10, 1e-3, 7, 1, 2)),
        list("integer W", odd_x, matrix(as.integer(odd * 10), 6)),
        list("x times 1e150, shifted", odd_x * 1e150 + 3e150, odd),
        list("x times 1e-200", odd_x * 1e-200, odd),
        list("x as integers", as.integer(odd_x * 10), odd))
    for (case in same) {
        expect_equal(fields(moran_test(case[[2]], case[[3]])), reference, tolerance = 1e-12,
                     label = case[[1]])
    }
})

test_that("the p-value follows the alternative, partial names included", {
    res <- lapply(c("greater", "less", "two.sided", "two", "l"),
                  function(a) moran_test(odd_x, odd, alternative = a))
    z <- res[[1]]$statistic[[1]]
    expect_identical(vapply(res, `[[`, "", "alternative"),
                     c("greater", "less", "two.sided", "two.sided", "less"))
    expect_equal(vapply(res, `[[`, 0, "p.value"),
                 c(pnorm(-z), pnorm(z), 2 * pnorm(-abs(z)), 2 * pnorm(-abs(z)), pnorm(z)),
                 tolerance = 1e-14)
})

test_that("the result is an htest that prints as spdep's does", {
    res <- moran_test(path_x, path, randomisation = FALSE)
    expect_s3_class(res, "htest")
    expect_named(res, c("statistic", "p.value", "estimate", "alternative", "method", "data.name"))
    expect_named(res$statistic, "Moran I statistic standard deviate")
    expect_named(res$estimate, c("Moran I statistic", "Expectation", "Variance"))
    expect_identical(res$method, "Moran I test under normality")
    expect_identical(res$data.name, "path_x\nweights: path\nn reduced by no-neighbour observations\n")
    expect_output(print(res), paste0("Moran I test under normality.*data:  path_x\nweights: path\n",
                                     "n reduced by no-neighbour observations\n\n",
                                     "Moran I statistic standard deviate = 1.5261, p-value = 0.06349\n",
                                     "alternative hypothesis: greater"))
    full <- moran_test(odd_x[-5], odd[-5, -5])
    expect_identical(full$method, "Moran I test under randomisation")
    expect_identical(full$data.name, "odd_x[-5]\nweights: odd[-5, -5]\n")
})

test_that("a negative variance is warned of and leaves no deviate", {
    # Four points with neighbours and a skewed x: the kurtosis term exceeds
    # the rest of the variance under randomisation.
    W <- rbind(c(0, 1, 1, 0, 0), c(1, 0, 0, 0, 0), c(1, 1, 0, 0, 1), c(0, 0, 0, 0, 0), c(0, 0, 1, 0, 3))
    x <- c(1, 2, 4, 8, 3)
    expect_warning(res <- moran_test(x, W),
                   "the variance of I is negative: the distribution of 'x' does not meet the test's assumptions",
                   fixed = TRUE)
    expect_lt(res$estimate[["Variance"]], 0)
    # The textbook's square root of the variance warns too.
    expect_equal(unname(res$estimate), unname(suppressWarnings(textbook_moran(x, W))[1:3]),
                 tolerance = 1e-12)
    expect_identical(c(res$statistic[[1]], res$p.value), c(NaN, NaN))
    expect_silent(moran_test(x, W, randomisation = FALSE))
})

test_that("the test agrees with spdep's moran.test on the same W", {
    skip_if_not_installed("spdep")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "spdep's own code is slow under valgrind")
    # mat2listw takes zero.policy only in later spdep releases; it warns of
    # the rows without neighbours.
    to_listw <- function(W) {
        if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
            spdep::mat2listw(W, style = "W", zero.policy = TRUE)
        } else {
            suppressWarnings(spdep::mat2listw(W, style = "W"))
        }
    }
    quakes_W <- rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1)
    points <- scattered(400, 3)
    skewed <- rbind(c(0, 1, 1, 0, 0), c(1, 0, 0, 0, 0), c(1, 1, 0, 0, 1), c(0, 0, 0, 0, 0), c(0, 0, 1, 0, 3))
    cases <- list(
        list("quakes, magnitude", datasets::quakes$mag, quakes_W),
        list("random points with duplicates and islands", points$x, points$W),
        list("the same, binary and symmetric", points$x, (points$W > 0) * 1),
        list("weighted, asymmetric, self-neighbour", odd_x, odd),
        list("negative variance", c(1, 2, 4, 8, 3), skewed))
    for (case in cases) {
        lw <- to_listw(case[[3]])
        expect_gt(sum(spdep::card(lw$neighbours) == 0), 0, label = case[[1]])
        for (alternative in c("greater", "less", "two.sided")) {
            for (randomisation in c(TRUE, FALSE)) {
                label <- sprintf("%s, %s, randomisation = %s", case[[1]], alternative, randomisation)
                theirs <- suppressWarnings(spdep::moran.test(case[[2]], lw, zero.policy = TRUE,
                    alternative = alternative, randomisation = randomisation))
                ours <- withCallingHandlers(
                    moran_test(case[[2]], case[[3]], alternative = alternative, randomisation = randomisation),
                    warning = function(w) if (theirs$estimate[["Variance"]] < 0) invokeRestart("muffleWarning"))
                expect_equal(ours[c("statistic", "p.value", "estimate")],
                             theirs[c("statistic", "p.value", "estimate")],
                             tolerance = 1e-10, label = label)
                expect_identical(ours[c("alternative", "method")], theirs[c("alternative", "method")],
                                 label = label)
            }
        }
    }
})

test_that("each kind of bad argument raises its own error", {
    x <- c(1, 2, 4, 8)
    W <- path[1:4, 1:4]
    with_entry <- function(value) { W[2, 3] <- value; W }
    with_row <- function(values) { W[2, ] <- values; W }
    cases <- list(
        list("unknown alternative", x, W, "bigger", TRUE,
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("two alternatives", x, W, c("less", "greater"), TRUE,
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("numeric alternative", x, W, 1, TRUE,
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("NA alternative", x, W, NA_character_, TRUE,
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("NA randomisation", x, W, "greater", NA, "'randomisation' must be TRUE or FALSE"),
        list("character randomisation", x, W, "greater", "yes", "'randomisation' must be TRUE or FALSE"),
        list("two randomisations", x, W, "greater", c(TRUE, FALSE), "'randomisation' must be TRUE or FALSE"),
        list("character x", as.character(x), W, "greater", TRUE, "'x' must be a numeric vector"),
        list("logical x", x > 2, W, "greater", TRUE, "'x' must be a numeric vector"),
        list("factor x", factor(x), W, "greater", TRUE, "'x' must be a numeric vector"),
        list("list x", as.list(x), W, "greater", TRUE, "'x' must be a numeric vector"),
        list("W a data frame", x, as.data.frame(W), "greater", TRUE, "'W' must be a square numeric matrix"),
        list("W a vector", x, as.vector(W), "greater", TRUE, "'W' must be a square numeric matrix"),
        list("W not square", x, W[, 1:3], "greater", TRUE, "'W' must be a square numeric matrix"),
        list("W logical", x, W > 0, "greater", TRUE, "'W' must be a square numeric matrix"),
        list("W character", x, matrix(as.character(W), 4), "greater", TRUE,
             "'W' must be a square numeric matrix"),
        list("W complex", x, W + 0i, "greater", TRUE, "'W' must be a square numeric matrix"),
        list("x too short", x[-1], W, "greater", TRUE, "'x' has 3 values but 'W' has 4 rows"),
        list("x too long", c(x, 1), W, "greater", TRUE, "'x' has 5 values but 'W' has 4 rows"),
        list("NA in x", replace(x, 2, NA), W, "greater", TRUE, "'x' has NA, NaN or infinite values"),
        list("NaN in x", replace(x, 2, NaN), W, "greater", TRUE, "'x' has NA, NaN or infinite values"),
        list("Inf in x", replace(x, 2, Inf), W, "greater", TRUE, "'x' has NA, NaN or infinite values"),
        list("-Inf in x", replace(x, 2, -Inf), W, "greater", TRUE, "'x' has NA, NaN or infinite values"),
        list("x and W both with NA: x first", replace(x, 2, NA), with_entry(NA), "greater", TRUE,
             "'x' has NA, NaN or infinite values"),
        list("constant x", rep(3, 4), W, "greater", TRUE, "'x' is constant: Moran's I is undefined"),
        list("no points", numeric(0), matrix(0, 0, 0), "greater", TRUE,
             "'x' is constant: Moran's I is undefined"),
        list("NA in W", x, with_entry(NA), "greater", TRUE, "'W' has NA, NaN or infinite entries"),
        list("NaN in W", x, with_entry(NaN), "greater", TRUE, "'W' has NA, NaN or infinite entries"),
        list("Inf in W", x, with_entry(Inf), "greater", TRUE, "'W' has NA, NaN or infinite entries"),
        list("-Inf in W", x, with_entry(-Inf), "greater", TRUE, "'W' has NA, NaN or infinite entries"),
        list("NA in an integer W", x, replace(matrix(as.integer(W), 4), 7, NA), "greater", TRUE,
             "'W' has NA, NaN or infinite entries"),
        list("negative entry in W", x, with_entry(-0.5), "greater", TRUE, "'W' has negative entries"),
        list("row sum overflows", x, with_row(c(1e308, 0, 1e308, 0)), "greater", TRUE,
             "a row sum of 'W' overflows: rescale 'W'"),
        list("row sum too small to invert", x, with_row(c(1e-320, 0, 1e-320, 0)), "greater", TRUE,
             "a row sum of 'W' is too small to invert: rescale 'W'"),
        list("three points with neighbours, randomisation", c(x, 1), cbind(rbind(path[1:3, 1:3], 0, 0), 0, 0),
             "greater", TRUE,
             "the variance of I under randomisation needs at least 4 points with neighbours; 'W' has 3"),
        list("one point with a neighbour, normality", x, replace(matrix(0, 4, 4), 2, 1), "greater", FALSE,
             "the variance of I under normality needs at least 2 points with neighbours; 'W' has 1"),
        list("no neighbours at all", x, matrix(0, 4, 4), "greater", FALSE,
             "the variance of I under normality needs at least 2 points with neighbours; 'W' has 0")
    )
    for (case in cases) {
        err <- tryCatch({ moran_test(case[[2]], case[[3]], case[[4]], case[[5]]); NULL },
                        error = function(e) e)
        expect_s3_class(err, "simpleError")
        expect_identical(conditionMessage(err), case[[6]], label = case[[1]])
        expect_null(conditionCall(err), label = case[[1]])
    }
})
