# general_g_test(): Getis-Ord's General G against spdep's globalG.test() on
# W as given (binary, weighted, asymmetric, with islands and a point that is
# its own neighbour), many variables at once, values whose powers would
# overflow, and the errors.

listw_g <- function(W) {
    if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
        suppressWarnings(spdep::mat2listw(W, style = "B", zero.policy = TRUE))
    } else {
        suppressWarnings(spdep::mat2listw(W, style = "B"))
    }
}

odd_g_x <- c(3.2, 1, 0.5, 7, 2, 0, 9, 4)

g_fields <- function(res) unname(c(res$estimate, res$statistic, res$p.value))

test_that("General G and its moments are those of globalG.test() on W as given", {
    skip_unless_spdep()
    set.seed(5)
    p <- matrix(runif(240), 120)
    D <- rcpp_spatial_weights(p, 0.1)
    y <- rexp(120) + 3 * p[, 1]
    cases <- list(
        list("binary links with islands", (D != 0) * 1, y),
        list("row-standardised distance weights with islands", D, y),
        list("weighted, asymmetric, self-neighbour", odd_weights, odd_g_x),
        list("integer counts", (D != 0) * 1, rpois(120, 3 * p[, 2])))
    for (case in cases) {
        W <- case[[2]]
        x <- case[[3]]
        for (alternative in c("greater", "less", "two.sided")) {
            ours <- general_g_test(x, W, alternative = alternative)
            theirs <- suppressWarnings(spdep::globalG.test(x, listw_g(W), zero.policy = TRUE,
                                                           alternative = alternative))
            label <- paste(case[[1]], alternative)
            expect_equal(g_fields(ours), g_fields(theirs), tolerance = 1e-10, label = label)
            expect_identical(names(ours$estimate), names(theirs$estimate), label = label)
        }
    }
    expect_match(ours$data.name, "n reduced by no-neighbour observations")
    expect_identical(ours$method, "Getis-Ord global G statistic")
})

test_that("many variables give a row each, the test of each alone", {
    set.seed(2)
    X <- cbind(a = odd_g_x, b = rexp(8), c = rpois(8, 4) + 1)
    res <- general_g_test(X, odd_weights, p.adjust = "holm")
    expect_identical(names(res), c("variable", "G", "expectation", "variance", "statistic", "p.value", "p.adjusted"))
    expect_identical(res$variable, colnames(X))
    for (j in 1:3) {
        one <- general_g_test(X[, j], odd_weights)
        expect_equal(unlist(res[j, c("G", "expectation", "variance", "statistic", "p.value")], use.names = FALSE),
                     g_fields(one), tolerance = 1e-14, label = colnames(X)[j])
    }
    expect_identical(res$p.adjusted, p.adjust(res$p.value, "holm"))
    expect_identical(general_g_test(t(X), odd_weights, variables = "rows", p.adjust = "holm"), res)
    expect_equal(general_g_test(as.data.frame(X), odd_weights, p.adjust = "holm"), res, tolerance = 1e-15)
    # A column with one value at the points with neighbours, or constant,
    # has no test.
    Y <- cbind(X, one = c(0, 0, 0, 0, 0, 0, 5, 3), flat = 2)
    expect_warning(res <- general_g_test(Y, odd_weights), "whose tests are NA: one, flat", class = "quorvex_warning_constant")
    expect_true(all(is.na(res[4:5, -1])))
    expect_equal(res[1:3, ], general_g_test(X, odd_weights), tolerance = 1e-15)
})

test_that("values whose fourth powers overflow give the test of the same values scaled down", {
    x <- odd_g_x * 2^400
    expect_equal(g_fields(general_g_test(x, odd_weights)), g_fields(general_g_test(odd_g_x, odd_weights)), tolerance = 1e-13)
    expect_equal(g_fields(general_g_test(odd_g_x * 2^-600, odd_weights)), g_fields(general_g_test(odd_g_x, odd_weights)),
                 tolerance = 1e-13)
})

test_that("the errors say what is wrong with x or W", {
    cases <- list(
        list(replace(odd_g_x, 2, -1), "x", "'x' has negative values: General G needs non-negative values"),
        list(cbind(a = odd_g_x, b = -odd_g_x, c = odd_g_x - 1), "x", "'x' has negative values in columns: .*: b, c$"),
        list(numeric(8), "x", "'x' is all zero: General G is undefined"),
        list(replace(odd_g_x, 3, NA), NULL, "'x' has NA, NaN or infinite values"),
        list(odd_g_x[-1], NULL, "'x' has 7 values but 'W' has 8 rows"),
        list(rep(2, 8), NULL, "'x' is constant: General G is undefined"),
        list(c(0, 0, 0, 0, 0, 0, 5, 3), "x", "'x' has fewer than two non-zero values at the points with neighbours"))
    for (case in cases) {
        if (is.null(case[[2]])) {
            expect_error(general_g_test(case[[1]], odd_weights), case[[3]])
        } else {
            expect_error(general_g_test(case[[1]], odd_weights), case[[3]], class = paste0("quorvex_error_", case[[2]]))
        }
    }
    expect_error(general_g_test(odd_g_x[1:4], odd_weights[1:4, 1:4] * 0), "needs at least 4 points with neighbours; 'W' has 0",
                 class = "quorvex_error_W")
    expect_error(general_g_test(odd_g_x, -odd_weights), "'W' has negative entries", class = "quorvex_error_W")
    expect_error(general_g_test(odd_g_x, odd_weights, variables = "cols"), "'variables' must be one of")
})
