# geary_test(): a hand-worked example, the textbook sum over pairs on full
# matrices, spdep's geary.test on the same W, many variables at once, the
# dense and the sparse path, accuracy far from zero, and its own errors.

# Geary's C test with its numerator summed over all pairs, on full
# matrices; the moments as spdep's geary.test (adjust.n = TRUE) takes them:
# m counts the points with neighbours, N all points.
textbook_geary <- function(x, W, randomisation = TRUE) {
    s <- rowSums(W)
    V <- W / ifelse(s > 0, s, 1)
    m <- sum(s > 0)
    N <- length(x)
    z <- x - mean(x)
    S0 <- sum(V)
    S1 <- sum((V + t(V))^2) / 2
    S2 <- sum((rowSums(V) + colSums(V))^2)
    C <- (m - 1) * sum(V * outer(z, z, "-")^2) / (2 * S0 * sum(z^2))
    K <- m * sum(z^4) / sum(z^2)^2
    VC <- if (randomisation) {
        ((m - 1) * S1 * (m^2 - 3 * N + 3 - K * (m - 1)) -
             (m - 1) * S2 * (m^2 + 3 * N - 6 - K * (m^2 - N + 2)) / 4 +
             S0^2 * (m^2 - 3 - K * (m - 1)^2)) / (N * (m - 2) * (m - 3) * S0^2)
    } else {
        ((2 * S1 + S2) * (m - 1) - 4 * S0^2) / (2 * (N + 1) * S0^2)
    }
    c(C = C, EC = 1, VC = VC, Z = (1 - C) / sqrt(VC))
}

test_that("the hand-worked path gives its known C and variances", {
    # Standardised rows (0 1 0 0 0), (1/2 0 1/2 0 0), (0 1/2 0 1/2 0),
    # (0 0 1 0 0) and z = (-3, -2, 0, 4, 1): the sum over pairs of
    # w[i, j] (z[i] - z[j])^2 is 1 + 2.5 + 10 + 16 = 29.5, z'z = 30, m = 4,
    # S0 = 4, so C = 3 * 29.5 / (8 * 30) = 0.36875. S1 = 5.5, S2 = 17:
    # under normality Var(C) = ((11 + 17) * 3 - 64) / (2 * 6 * 16) = 5/48.
    res <- geary_test(path_x, path, randomisation = FALSE)
    expect_equal(fields(res), c(0.36875, 1, 5 / 48, (1 - 0.36875) / sqrt(5 / 48)), tolerance = 1e-14)
    expect_equal(res$p.value, pnorm((1 - 0.36875) / sqrt(5 / 48), lower.tail = FALSE), tolerance = 1e-14)
    # Under randomisation, with K = 4 * 354 / 900 = 118/75 and N = 5, the
    # three terms are 16.5 (4 - 3K), -12.75 (25 - 13K) and 16 (13 - 9K):
    # -11.88 - 57.97 - 18.56 over 5 * 2 * 1 * 16, a negative variance.
    expect_warning(res <- geary_test(path_x, path),
                   "the variance of C is negative: 'x' and 'W' do not meet the assumptions of the test under randomisation",
                   fixed = TRUE)
    expect_equal(unname(res$estimate), c(0.36875, 1, -88.41 / 160), tolerance = 1e-14)
    expect_identical(c(res$statistic[[1]], res$p.value), c(NaN, NaN))
})

test_that("the statistic and its moments follow the sum over pairs", {
    points <- scattered(301, 2)
    cases <- list(
        list("weighted, asymmetric, self-neighbour, island as a neighbour", odd_x, odd),
        list("301 random points with duplicates and islands", points$x, points$W),
        list("the same, binary and symmetric", points$x, (points$W > 0) * 1),
        list("x smooth in space: C far below 1", points$x - rnorm(301), points$W))
    for (case in cases) {
        for (randomisation in c(TRUE, FALSE)) {
            reference <- suppressWarnings(textbook_geary(case[[2]], case[[3]], randomisation))
            for (path in c("dense", "sparse")) {
                label <- sprintf("%s, randomisation = %s, %s path", case[[1]], randomisation, path)
                res <- withCallingHandlers(geary_test_on(path, case[[2]], case[[3]], randomisation = randomisation),
                                           warning = function(w) if (reference[["VC"]] < 0) invokeRestart("muffleWarning"))
                expect_equal(fields(res), unname(reference), tolerance = 1e-12, label = label)
            }
        }
    }
})

test_that("the result is an htest with spdep's fields", {
    res <- geary_test(odd_x, odd, alternative = "two", randomisation = FALSE)
    expect_s3_class(res, "htest")
    expect_named(res, c("statistic", "p.value", "estimate", "alternative", "method", "data.name"))
    expect_named(res$statistic, "Geary C statistic standard deviate")
    expect_named(res$estimate, c("Geary C statistic", "Expectation", "Variance"))
    expect_identical(res$alternative, "two.sided")
    expect_identical(res$method, "Geary C test under normality")
    expect_identical(res$data.name, "odd_x\nweights: odd\nn reduced by no-neighbour observations\n")
    z <- res$statistic[[1]]
    p <- vapply(c("greater", "less", "two.sided"), function(a) geary_test(odd_x, odd, a, FALSE)$p.value, 0)
    expect_equal(unname(p), c(pnorm(-z), pnorm(z), 2 * pnorm(-abs(z))), tolerance = 1e-14)
    expect_identical(geary_test(odd_x, odd, "less", FALSE)$alternative, "Expectation less than statistic")
    expect_output(print(geary_test(odd_x[-5], odd[-5, -5])),
                  "Geary C test under randomisation.*alternative hypothesis: Expectation greater than statistic")
})

test_that("the test agrees with spdep's geary.test on the same W", {
    skip_unless_spdep()
    quakes_W <- rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1)
    points <- scattered(400, 3)
    # spdep takes half a second a test on the quakes: one alternative there.
    every <- c("greater", "less", "two.sided")
    cases <- list(
        list("quakes, magnitude", datasets::quakes$mag, quakes_W, "two.sided"),
        list("random points with duplicates and islands", points$x, points$W, every),
        list("the same, binary and symmetric", points$x, (points$W > 0) * 1, every),
        list("weighted, asymmetric, self-neighbour", odd_x, odd, every))
    for (case in cases) {
        lw <- to_listw(case[[3]])
        for (alternative in case[[4]]) {
            for (randomisation in c(TRUE, FALSE)) {
                label <- sprintf("%s, %s, randomisation = %s", case[[1]], alternative, randomisation)
                theirs <- suppressWarnings(spdep::geary.test(case[[2]], lw, zero.policy = TRUE,
                    alternative = alternative, randomisation = randomisation))
                # With a negative variance spdep's p-value is NA, ours NaN
                # as for the deviate.
                negative <- theirs$estimate[["Variance"]] < 0
                ours <- withCallingHandlers(
                    geary_test(case[[2]], case[[3]], alternative = alternative, randomisation = randomisation),
                    warning = function(w) if (negative) invokeRestart("muffleWarning"))
                if (negative) {
                    expect_equal(ours[c("statistic", "estimate")], theirs[c("statistic", "estimate")],
                                 tolerance = 1e-10, label = label)
                    expect_true(is.nan(ours$p.value) && is.na(theirs$p.value), label = label)
                } else {
                    expect_equal(ours[c("statistic", "p.value", "estimate")],
                                 theirs[c("statistic", "p.value", "estimate")], tolerance = 1e-10, label = label)
                }
                expect_identical(ours[c("alternative", "method")], theirs[c("alternative", "method")],
                                 label = label)
            }
        }
    }
})

test_that("a matrix or data frame gives a row per column, each the test of that column", {
    points <- scattered(301, 2)
    set.seed(12)
    X <- data.frame(trend = points$x, noise = rnorm(301), constant = 2, counts = rpois(301, 3))
    for (randomisation in c(TRUE, FALSE)) {
        expect_warning(table <- geary_test(X, points$W, "two.sided", randomisation),
                       "'x' has constant columns, whose tests are NA: constant", fixed = TRUE)
        expect_named(table, c("variable", "C", "expectation", "variance", "statistic", "p.value"))
        expect_identical(table$variable, names(X))
        expect_true(all(is.na(table[3, -1])))
        for (j in c(1, 2, 4)) {
            one <- geary_test(X[[j]], points$W, "two.sided", randomisation)
            expect_equal(unlist(table[j, -1], use.names = FALSE),
                         c(unname(one$estimate), one$statistic[[1]], one$p.value), tolerance = 1e-12,
                         label = sprintf("%s, randomisation = %s", names(X)[j], randomisation))
        }
        expect_equal(geary_test_on("sparse", X[-3], points$W, "two.sided", randomisation),
                     geary_test_on("dense", X[-3], points$W, "two.sided", randomisation), tolerance = 1e-12)
    }
})

test_that("values far from zero lose no accuracy", {
    points <- scattered(100, 7)
    for (offset in c(1e10, 1e12)) {
        x <- points$x + offset
        near <- x - offset
        for (path in c("dense", "sparse")) {
            expect_equal(fields(geary_test_on(path, x, points$W)), fields(geary_test(near, points$W)),
                         tolerance = 1e-12, label = sprintf("offset %g, %s path", offset, path))
        }
    }
})

test_that("its own errors name Geary's C", {
    x <- c(1, 2, 4, 8)
    W <- path[1:4, 1:4]
    cases <- list(
        list("unknown alternative", x, W, "bigger", TRUE,
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("NA randomisation", x, W, "greater", NA, "'randomisation' must be TRUE or FALSE"),
        list("character x", as.character(x), W, "greater", TRUE, "'x' must be a numeric vector"),
        list("constant x", rep(3, 4), W, "greater", TRUE, "'x' is constant: Geary's C is undefined"),
        list("data frame x with a factor", data.frame(a = x, f = factor(x)), W, "greater", TRUE,
             "'x' has columns that are not numeric: f"),
        list("negative entry in W", x, replace(W, 2, -1), "greater", TRUE, "'W' has negative entries"),
        list("three points with neighbours, randomisation", c(x, 1), cbind(rbind(path[1:3, 1:3], 0, 0), 0, 0),
             "greater", TRUE,
             "the variance of C under randomisation needs at least 4 points with neighbours; 'W' has 3"),
        list("one point with a neighbour, normality", x, replace(matrix(0, 4, 4), 2, 1), "greater", FALSE,
             "the variance of C under normality needs at least 2 points with neighbours; 'W' has 1"))
    for (case in cases) {
        for (path in c("dense", "sparse")) {
            label <- sprintf("%s, %s path", case[[1]], path)
            err <- tryCatch({ geary_test_on(path, case[[2]], case[[3]], case[[4]], case[[5]]); NULL },
                            error = function(e) e)
            expect_s3_class(err, error_class(case[[6]]))
            expect_identical(conditionMessage(err), case[[6]], label = label)
            expect_null(conditionCall(err), label = label)
        }
    }
})
