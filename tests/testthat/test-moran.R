# moran_test(): a hand-worked example, the textbook formulas on full
# matrices, spdep's moran.test on the same W, many variables at once, the
# dense and the sparse path, accuracy far from zero, and every kind of bad
# argument. The weights and the textbook formulas are in helper-global.R.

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
                   "the variance of I is negative: 'x' and 'W' do not meet the assumptions of the test under randomisation",
                   fixed = TRUE)
    expect_lt(res$estimate[["Variance"]], 0)
    # The textbook's square root of the variance warns too.
    expect_equal(unname(res$estimate), unname(suppressWarnings(textbook_moran(x, W))[1:3]),
                 tolerance = 1e-12)
    expect_identical(c(res$statistic[[1]], res$p.value), c(NaN, NaN))
    expect_silent(moran_test(x, W, randomisation = FALSE))
    # Under normality the variance depends on W alone: a chain 1 -> 2 -> 3
    # has S1 = 2 and S2 = 6, so that Var(I) = (4 * 2 - 2 * 6 + 12) / 12 - 1.
    chain <- rbind(c(0, 1, 0), c(0, 0, 1), c(0, 0, 0))
    expect_warning(res <- moran_test(c(1, 5, 2), chain, randomisation = FALSE),
                   "the variance of I is negative: 'W' does not meet the assumptions of the test under normality",
                   fixed = TRUE)
    expect_equal(res$estimate[["Variance"]], -1 / 3, tolerance = 1e-14)
    # One warning for a table, naming the columns.
    expect_warning(table <- moran_test(cbind(a = x, b = c(5, 1, 2, 3, 4), c = 2 * x), W),
                   "the variance of I is negative for columns a, c: 'x' and 'W' do not meet",
                   fixed = TRUE)
    expect_identical(is.nan(table$statistic), c(TRUE, FALSE, TRUE))
})

test_that("the test agrees with spdep's moran.test on the same W", {
    skip_unless_spdep()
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

test_that("a matrix or data frame gives a row per column, each the test of that column", {
    points <- scattered(301, 2)
    set.seed(11)
    X <- cbind(trend = points$x, noise = rnorm(301), counts = rpois(301, 3), far = points$x + 1e9)
    for (randomisation in c(TRUE, FALSE)) {
        for (alternative in c("greater", "less", "two.sided")) {
            table <- moran_test(X, points$W, alternative, randomisation)
            expect_s3_class(table, "data.frame")
            expect_named(table, c("variable", "I", "expectation", "variance", "statistic", "p.value"))
            expect_identical(table$variable, colnames(X))
            expect_identical(moran_test(as.data.frame(X), points$W, alternative, randomisation), table)
            for (j in seq_len(ncol(X))) {
                one <- moran_test(X[, j], points$W, alternative, randomisation)
                expect_equal(unlist(table[j, -1], use.names = FALSE),
                             c(unname(one$estimate), one$statistic[[1]], one$p.value), tolerance = 1e-12,
                             label = sprintf("%s, %s, randomisation = %s", colnames(X)[j], alternative,
                                             randomisation))
            }
        }
    }
    # 2000 columns of 301 values come in three batches; the columns at
    # their edges are tested as each alone.
    wide <- matrix(rnorm(301 * 2000), 301) + points$x
    table <- moran_test(wide, points$W)
    expect_identical(table$variable, paste0("V", 1:2000))
    for (j in c(1, 870, 871, 1740, 1741, 2000)) {
        one <- moran_test(wide[, j], points$W)
        expect_equal(unlist(table[j, -1], use.names = FALSE),
                     c(unname(one$estimate), one$statistic[[1]], one$p.value), tolerance = 1e-12,
                     label = sprintf("column %d of 2000", j))
    }
})

test_that("a matrix column of a data frame gives its columns, as in spatial_weights()", {
    points <- scattered(301, 2)
    set.seed(13)
    v <- function() points$x + rnorm(301)
    frame <- function(...) {
        d <- data.frame(a = v())
        columns <- list(...)
        for (name in names(columns)) d[[name]] <- columns[[name]]
        d
    }
    # Each case: the data frame and the variables' names.
    cases <- list(
        list("columns without names", frame(m = cbind(v(), v())), c("a", "m.1", "m.2")),
        list("columns with names", frame(k = cbind(u = v(), w = v()), b = v()), c("a", "k.u", "k.w", "b")),
        list("one column", frame(one = matrix(v())), c("a", "one")),
        list("integer columns", frame(n = cbind(rpois(301, 2), rpois(301, 9))), c("a", "n.1", "n.2")))
    for (case in cases) {
        d <- case[[2]]
        expect_identical(colnames(as.matrix(d)), case[[3]], label = case[[1]])
        for (test in list(moran_test, geary_test)) {
            table <- test(d, points$W)
            expect_identical(table$variable, case[[3]], label = case[[1]])
            expect_identical(table, test(as.matrix(d), points$W), label = case[[1]])
        }
    }
})

test_that("constant columns get NA and one warning that names them all", {
    points <- scattered(301, 2)
    X <- cbind(a = points$x, zero = 0, b = -points$x^2, five = 5, huge = 1e300)
    expect_warning(table <- moran_test(X, points$W),
                   "'x' has constant columns, whose tests are NA: zero, five, huge", fixed = TRUE)
    expect_true(all(is.na(table[c(2, 4, 5), -1])))
    expect_identical(table$variable, colnames(X))
    expect_identical(table[c(1, 3), -1], `rownames<-`(moran_test(X[, c(1, 3)], points$W)[, -1], c(1L, 3L)))
    expect_warning(all_constant <- moran_test(X[, c(2, 4)], points$W, randomisation = FALSE),
                   "zero, five", fixed = TRUE)
    expect_true(all(is.na(all_constant[, -1])))
    expect_identical(nrow(moran_test(X[, 0], points$W)), 0L)
})

test_that("the dense and the sparse path give the same tests", {
    points <- scattered(301, 2)
    cases <- list(
        list("path with a point without neighbours", path_x, path),
        list("weighted, asymmetric, self-neighbour, island as a neighbour", odd_x, odd),
        list("random points with duplicates and islands", points$x, points$W),
        list("the same, binary and symmetric", points$x, (points$W > 0) * 1),
        list("the same pattern, with self-neighbours", points$x, points$W + diag(rep(c(0.5, 0, 0), length.out = 301))))
    for (case in cases) {
        # Twenty variables, the values turned round: enough for the sparse
        # path to halve W into its upper triangle.
        n <- length(case[[2]])
        x <- vapply(0:19, function(k) case[[2]][(seq_len(n) + k - 1L) %% n + 1L], numeric(n))
        for (randomisation in c(TRUE, FALSE)) {
            label <- sprintf("%s, randomisation = %s", case[[1]], randomisation)
            dense <- moran_test_on("dense", x, case[[3]], randomisation = randomisation)
            expect_equal(moran_test_on("sparse", x, case[[3]], randomisation = randomisation), dense,
                         tolerance = 1e-12, label = label)
            expect_equal(unlist(dense[1, 2:5], use.names = FALSE),
                         unname(textbook_moran(case[[2]], case[[3]], randomisation)), tolerance = 1e-12,
                         label = label)
            # A sparse matrix of the Matrix package, general, symmetric
            # (one triangle stored) or as triplets, always takes the sparse path.
            for (kind in c("CsparseMatrix", "TsparseMatrix")) {
                expect_equal(moran_test(x, as(case[[3]], kind), randomisation = randomisation), dense,
                             tolerance = 1e-12, label = paste(label, kind))
            }
        }
    }
})

test_that("an asymmetric W has its pairs of entries matched over several runs of columns", {
    # 90 % of the entries, no two of them mirrored on purpose: more than
    # 2^16 entries, so that the sparse path matches W[i, j] with W[j, i] in
    # two runs of columns.
    set.seed(5)
    n <- 300L
    W <- matrix(runif(n^2), n) * (runif(n^2) > 0.1)
    x <- sin(seq_len(n) / 50) + rnorm(n)
    expect_equal(fields(moran_test_on("sparse", x, W)), fields(moran_test_on("dense", x, W)), tolerance = 1e-12)
})

test_that("the sparse copy is made for a sparse W only, and never beyond its limit", {
    copy <- quorvex:::global_sparse_copy
    points <- scattered(400, 5)
    expect_s4_class(copy(points$W), "dgCMatrix")
    expect_null(copy(matrix(1, 400, 400)))
    expect_null(copy(points$W, path = "dense"))
    expect_s4_class(copy(matrix(1, 400, 400), path = "sparse"), "dgCMatrix")
    # Beyond 512 points the share of non-zero entries is estimated from some
    # of the columns. A W that is empty in just those columns and full in the
    # others is counted in its copy, found too full and not used.
    n <- 1024L
    sampled <- unique(as.integer((seq_len(256L) * 0.6180339887498949) %% 1 * n) + 1L)
    W <- matrix(1, n, n)
    W[, sampled] <- 0
    expect_identical(quorvex:::sampled_entries(W), 0)
    expect_null(copy(W))
    # (Every point has the same neighbours: the variance is negative.)
    expect_identical(suppressWarnings(fields(moran_test(sin(1:n), W))),
                     suppressWarnings(fields(moran_test_on("dense", sin(1:n), W))))
})

test_that("values far from zero lose no accuracy", {
    # The reference is the test of x - offset, a difference without
    # rounding.
    points <- scattered(100, 7)
    for (offset in c(1e10, 1e12)) {
        x <- points$x + offset
        near <- x - offset
        for (path in c("dense", "sparse")) {
            label <- sprintf("offset %g, %s path", offset, path)
            expect_equal(fields(moran_test_on(path, x, points$W)), fields(moran_test(near, points$W)),
                         tolerance = 1e-12, label = label)
            expect_equal(moran_test_on(path, cbind(x, -x), points$W)[, -1],
                         moran_test(cbind(near, -near), points$W)[, -1], tolerance = 1e-12, label = label)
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
        list("factor x", factor(x), W, "greater", TRUE,
             "'x' is a factor: give its levels as numbers, as.numeric(as.character(x)), or its codes, as.integer(x)"),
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
             "the variance of I under normality needs at least 2 points with neighbours; 'W' has 0"),
        list("character matrix x", matrix(as.character(x), 4), W, "greater", TRUE,
             "'x' must be a numeric matrix or data frame"),
        # (A logical matrix is taken as 0 and 1: see test-variables.R.)
        list("complex matrix x", matrix(x + 0i, 4), W, "greater", TRUE,
             "'x' must be a numeric matrix or data frame"),
        list("data frame x with columns not numeric", data.frame(a = x, b = letters[1:4], c = factor(x),
                                                                 d = x > 1),
             W, "greater", TRUE, "'x' has columns that are not numeric: b, c, d"),
        list("data frame x with a character matrix column", `[[<-`(data.frame(a = x), "m", value = matrix(letters[1:4])),
             W, "greater", TRUE, "'x' has columns that are not numeric: m"),
        list("matrix x with too few rows", cbind(a = x[-1]), W, "greater", TRUE,
             "'x' has 3 rows but 'W' has 4 rows"),
        list("data frame x with too many rows", data.frame(a = c(x, 1)), W, "greater", TRUE,
             "'x' has 5 rows but 'W' has 4 rows"),
        list("NA and -Inf in columns of a matrix x", cbind(a = x, b = replace(x, 2, NA), c = x,
                                                           d = replace(x, 1, -Inf)),
             W, "greater", TRUE, "'x' has NA, NaN or infinite values in columns: b, d"),
        list("NaN in a column of a data frame x", data.frame(a = x, b = replace(x, 3, NaN)), W, "greater", TRUE,
             "'x' has NA, NaN or infinite values in columns: b"),
        list("a column whose sum overflows is finite", cbind(a = c(1e308, 1e308, 1, 2), b = replace(x, 2, NA)),
             W, "greater", TRUE, "'x' has NA, NaN or infinite values in columns: b"),
        list("unnamed columns are named by their place", cbind(x, replace(x, 4, Inf)), W, "greater", TRUE,
             "'x' has NA, NaN or infinite values in columns: V2"),
        list("matrix x and W both with NA: x first", cbind(a = replace(x, 2, NA)), with_entry(NA), "greater", TRUE,
             "'x' has NA, NaN or infinite values in columns: a"),
        list("W a logical sparse matrix", x, as(W > 0, "CsparseMatrix"), "greater", TRUE,
             "'W' must be a square numeric matrix"),
        list("W a sparse matrix, not square", x, as(W[, 1:3], "CsparseMatrix"), "greater", TRUE,
             "'W' must be a square numeric matrix"),
        list("matrix x, three points with neighbours", cbind(a = c(x, 1)), cbind(rbind(path[1:3, 1:3], 0, 0), 0, 0),
             "greater", TRUE,
             "the variance of I under randomisation needs at least 4 points with neighbours; 'W' has 3")
    )
    for (case in cases) {
        err <- tryCatch({ moran_test(case[[2]], case[[3]], case[[4]], case[[5]]); NULL },
                        error = function(e) e)
        expect_s3_class(err, error_class(case[[6]]))
        expect_identical(conditionMessage(err), case[[6]], label = case[[1]])
        expect_null(conditionCall(err), label = case[[1]])
        # The same error on either path, and for W as a sparse matrix of the
        # Matrix package where W is a square numeric matrix.
        runs <- list(
            dense = function() moran_test_on("dense", case[[2]], case[[3]], case[[4]], case[[5]]),
            sparse = function() moran_test_on("sparse", case[[2]], case[[3]], case[[4]], case[[5]]))
        if (is.matrix(case[[3]]) && is.double(case[[3]]) && nrow(case[[3]]) == ncol(case[[3]])) {
            runs$Matrix <- function() moran_test(case[[2]], as(case[[3]], "CsparseMatrix"), case[[4]], case[[5]])
        }
        errors <- lapply(runs, function(run) tryCatch({ run(); NULL }, error = function(e) e))
        expect_identical(vapply(errors, function(e) if (is.null(e)) "no error" else conditionMessage(e), ""),
                         vapply(runs, function(run) case[[6]], ""), label = case[[1]])
        expect_true(all(vapply(errors, function(e) inherits(e, error_class(case[[6]])) && is.null(conditionCall(e)), NA)),
                    label = case[[1]])
    }
})

test_that("every function that takes a W refuses a bad one with the same error", {
    x <- c(1, 2, 4, 8, 3, 5)
    W <- odd
    calls <- list(
        moran_test = function(W) moran_test(x, W),
        geary_test = function(W) geary_test(x, W),
        moran_mc = function(W) moran_mc(x, W, 9),
        local_moran = function(W) local_moran(x, W),
        local_g = function(W) local_g(x, W, 9),
        bivariate_moran = function(W) bivariate_moran(cbind(a = x, b = x^2), W),
        moran_plot = function(W) moran_plot(x, W, plot = FALSE))
    cases <- list(
        list("not square", W[, -1], "'W' must be a square numeric matrix"),
        list("NaN", replace(W, 2, NaN), "'W' has NA, NaN or infinite entries"),
        list("infinite", replace(W, 2, Inf), "'W' has NA, NaN or infinite entries"),
        list("negative", replace(W, 2, -1), "'W' has negative entries"),
        list("a row sum that overflows", replace(W, c(1, 7), .Machine$double.xmax),
             "a row sum of 'W' overflows: rescale 'W'"),
        list("a row sum too small to invert", replace(W, c(2, 14), c(0, 1e-320)),
             "a row sum of 'W' is too small to invert: rescale 'W'"))
    for (case in cases) {
        for (form in c("dense", "sparse")) {
            M <- if (form == "sparse" && nrow(case[[2]]) == ncol(case[[2]])) as(case[[2]], "CsparseMatrix") else case[[2]]
            for (f in names(calls)) {
                label <- sprintf("%s, %s W, %s()", case[[1]], form, f)
                err <- tryCatch({ calls[[f]](M); NULL }, error = function(e) e)
                expect_s3_class(err, "quorvex_error_W")
                expect_identical(conditionMessage(err), case[[3]], label = label)
            }
        }
    }
})

test_that("the warnings of every test have the classes of their kinds", {
    points <- scattered(301, 2)
    X <- cbind(a = points$x, zero = 0)
    calls <- list(
        moran_test = function() moran_test(X, points$W),
        geary_test = function() geary_test(X, points$W),
        moran_mc = function() moran_mc(X, points$W, 9),
        local_moran = function() local_moran(X, points$W),
        bivariate_moran = function() bivariate_moran(X, points$W))
    for (f in names(calls)) {
        expect_warning(calls[[f]](), "constant", class = "quorvex_warning_constant", label = f)
    }
    W <- rbind(c(0, 1, 1, 0, 0), c(1, 0, 0, 0, 0), c(1, 1, 0, 0, 1), c(0, 0, 0, 0, 0), c(0, 0, 1, 0, 3))
    expect_warning(moran_test(c(1, 2, 4, 8, 3), W), "negative", class = "quorvex_warning_variance")
})

test_that("a dense matrix of the Matrix package is tested as the base R matrix it means", {
    # Full matrices take the dense path; one that stores a triangle means
    # the matrix in full, whatever the other triangle of its values holds.
    set.seed(6)
    n <- 60L
    full <- matrix(runif(n^2) * (runif(n^2) < 0.3), n)
    diag(full) <- 0
    general <- Matrix::Matrix(full, sparse = FALSE)
    mirrored <- function(triangle) {
        M <- full
        M[triangle(M)] <- t(full)[triangle(M)]
        M
    }
    dominant <- full + t(full) + diag(2 * n, n)
    cases <- list(
        list("dgeMatrix", "dgeMatrix", general, full),
        list("dsyMatrix, upper triangle stored", "dsyMatrix", Matrix::forceSymmetric(general, "U"),
             mirrored(lower.tri)),
        list("dsyMatrix, lower triangle stored", "dsyMatrix", Matrix::forceSymmetric(general, "L"),
             mirrored(upper.tri)),
        # Diagonally dominant, so positive definite.
        list("dpoMatrix", "dpoMatrix", methods::as(Matrix::Matrix(dominant, sparse = FALSE), "dpoMatrix"),
             dominant),
        list("dtrMatrix", "dtrMatrix", Matrix::triu(general), `[<-`(full, lower.tri(full), 0)),
        list("dtrMatrix with a unit diagonal", "dtrMatrix",
             new("dtrMatrix", uplo = "L", diag = "U", Dim = c(n, n), x = as.vector(full)),
             `diag<-`(`[<-`(full, upper.tri(full), 0), 1)))
    x <- sin(seq_len(n) / 7) + rnorm(n)
    for (case in cases) {
        M <- case[[3]]
        expect_s4_class(M, case[[2]])
        expect_identical(as.matrix(M), case[[4]], label = case[[1]])
        expect_identical(moran_test_on(NULL, x, M), moran_test_on(NULL, x, case[[4]]), label = case[[1]])
        expect_identical(geary_test_on(NULL, x, M), geary_test_on(NULL, x, case[[4]]), label = case[[1]])
        set.seed(2)
        ours <- moran_mc_on(NULL, x, M, 49)
        set.seed(2)
        expect_identical(ours, moran_mc_on(NULL, x, case[[4]], 49), label = case[[1]])
    }
})
