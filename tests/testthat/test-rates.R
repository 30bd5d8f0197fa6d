# eb_rates(): the empirical Bayes standardised rates against spdep's
# EBImoran.mc() (its rates, and Moran's I of them through moran_mc() with
# the same draws), the formula written out where a point's variance
# estimate is negative, and the errors.

test_that("moran_mc() of the rates is EBImoran.mc() on the row-standardised W", {
    skip_unless_spdep()
    set.seed(14)
    n <- 150
    p <- matrix(runif(2 * n), n)
    W <- rcpp_spatial_weights(p, 0.2)
    expect_true(all(rowSums(W) > 0))
    population <- round(runif(n, 50, 5000))
    # Risks that vary over space, so that the rates spread more than
    # Poisson counts alone would (a > 0).
    events <- rpois(n, population * 0.01 * exp(p[, 1] - p[, 2]))
    z <- eb_rates(events, population)
    set.seed(9)
    ours <- moran_mc(z, W, 199)
    set.seed(9)
    theirs <- suppressMessages(spdep::EBImoran.mc(events, population, to_listw(W), 199))
    expect_equal(z, theirs$z, tolerance = 1e-10)
    expect_equal(unname(ours$statistic), unname(theirs$statistic), tolerance = 1e-10)
    expect_equal(ours$res, theirs$res, tolerance = 1e-10)
    expect_identical(ours$p.value, theirs$p.value)
})

test_that("a point whose variance estimate is not positive keeps the variance of its Poisson rate", {
    # Rates closer to the overall rate than Poisson counts would be, over
    # populations that differ widely: the moment estimate a is negative,
    # and a + b / population too at the largest populations only.
    population <- c(20, 50, 100, 400, 2000, 8000, 30000, 60000)
    events <- c(1, 2, 5, 21, 98, 402, 1497, 3003)
    names(events) <- letters[1:8]
    p <- events / population
    b <- sum(events) / sum(population)
    a <- sum(population * (p - b)^2) / sum(population) - b / mean(population)
    v <- a + b / population
    expect_lt(a, 0)
    expect_true(any(v < 0) && any(v > 0))
    expected <- (p - b) / sqrt(ifelse(v > 0, v, b / population))
    expect_equal(eb_rates(events, population), expected, tolerance = 1e-14)
    expect_identical(names(eb_rates(events, population)), letters[1:8])
    # Integer counts and populations give the same rates.
    expect_identical(eb_rates(as.integer(events), as.integer(population)), unname(eb_rates(events, population)))
})

test_that("the errors say what is wrong with the counts", {
    cases <- list(
        list(c(1, -1, 2), c(10, 10, 10), "'events' has negative counts"),
        list(c(1, 1, 2), c(10, 0, 10), "'population' has values that are zero or negative"),
        list(c(1, 1, 2), c(10, -5, 10), "'population' has values that are zero or negative"),
        list(c(1, 11, 2), c(10, 10, 10), "'events' exceeds 'population' at some points"),
        list(c(1, NA, 2), c(10, 10, 10), "'events' has NA, NaN or infinite values"),
        list(c(1, 1, 2), c(10, NaN, 10), "'population' has NA, NaN or infinite values"),
        list(c(1, 1), c(10, 10, 10), "'events' has 2 values but 'population' has 3"),
        list(c("1", "2"), c(10, 10), "'events' must be a numeric vector"),
        list(c(1, 2), matrix(10, 2, 1), "'population' must be a numeric vector"),
        list(c(0, 0, 0), c(10, 10, 10), "'events' are all zero: the standardised rates are undefined"))
    for (case in cases) {
        expect_error(eb_rates(case[[1]], case[[2]]), case[[3]], class = "quorvex_error_x")
    }
})
