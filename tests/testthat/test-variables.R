# The global tests of many variables held in a matrix of the Matrix package,
# with the features in columns or in rows: every class and orientation
# against the same features as a base matrix, the features that are
# centred in full rather than through sums, several batches, adjusted
# p-values, moran_mc() of many variables, and the errors.

# 60 points, the last five without neighbours, and features that reach each
# way of centring: counts, all zeros, a non-zero constant, one non-zero
# value, a large mean against a small spread, values near the largest
# double, and a feature of dense noise.
variables_fixture <- function() {
    set.seed(31)
    n <- 60
    p <- matrix(runif(2 * n), n)
    W <- rcpp_spatial_weights(p, 0.25)
    W[56:60, ] <- 0
    counts <- function() rpois(n, 0.6) * (runif(n) < 0.4)
    X <- cbind(a = counts(), b = counts(), zero = 0, three = 3, one = replace(numeric(n), 17, 4),
               large = 1e8 + rpois(n, 2), huge = c(1e300, rep(0, n - 1)) + replace(numeric(n), 9, 2e299),
               noise = rnorm(n), tiny = counts() * 1e-160)
    list(W = W, X = X, S = Matrix::Matrix(X, sparse = TRUE))
}

test_that("every class and orientation of x gives the results of the same features as a base matrix", {
    f <- variables_fixture()
    S <- f$S
    # Triplets that store a place twice, meaning the sum.
    Tr <- as(S, "TsparseMatrix")
    doubled <- new("dgTMatrix", i = c(Tr@i, Tr@i[1:3]), j = c(Tr@j, Tr@j[1:3]),
                   x = c(replace(Tr@x, 1:3, Tr@x[1:3] / 2), Tr@x[1:3] / 2),
                   Dim = Tr@Dim, Dimnames = Tr@Dimnames)
    columns <- list(dgC = S, dgT = Tr, doubled = doubled, dgR = as(S, "RsparseMatrix"),
                    dge = Matrix::Matrix(f$X, sparse = FALSE), base = f$X)
    rows <- list(dgC = Matrix::t(S), dgT = Matrix::t(Tr), dgR = as(Matrix::t(S), "RsparseMatrix"),
                 dge = Matrix::Matrix(t(f$X), sparse = FALSE), base = t(f$X))
    Ws <- list(dense = f$W, sparse = Matrix::Matrix(f$W, sparse = TRUE))
    randomisations <- c(TRUE, FALSE)
    batches <- c(2^18, 150)
    # Under valgrind one W, one assumption and the small batches, each
    # class still both ways round.
    if (nzchar(Sys.getenv("QUORVEX_VALGRIND"))) {
        Ws <- Ws["sparse"]
        randomisations <- TRUE
        batches <- 150
    }
    quiet <- function(expr) suppressWarnings(expr)
    for (wname in names(Ws)) {
        W <- Ws[[wname]]
        for (test in list(moran_test, geary_test)) {
            for (randomisation in randomisations) {
                reference <- quiet(test(f$X, W, randomisation = randomisation))
                for (case in c(lapply(columns, list, "columns"), lapply(rows, list, "rows"))) {
                    for (values in batches) {
                        label <- sprintf("%s, %s W, randomisation %s, %s values a batch",
                                         class(case[[1]]), wname, randomisation, values)
                        res <- with_tuning(list(feature_values = values), quiet(
                            test(case[[1]], W, randomisation = randomisation, variables = case[[2]])))
                        expect_equal(res, reference, tolerance = 1e-10, label = label)
                    }
                }
            }
        }
    }
    # No features at all: the table's columns without rows.
    empty <- suppressWarnings(moran_test(f$X, f$W))[0, ]
    for (none in list(S[, 0], f$X[, 0], Matrix::t(S)[0, ])) {
        expect_identical(moran_test(none, f$W, variables = if (nrow(none) == 0) "rows" else "columns"), empty)
    }
    # The constant features are NA, and named in the warning.
    expect_warning(res <- moran_test(S, f$W, randomisation = FALSE), "constant columns, whose tests are NA: zero, three")
    expect_identical(is.na(res$I), colnames(f$X) %in% c("zero", "three"))
    # Genes in rows: the warnings name the rows the user gave.
    for (tx in list(base::t(f$X), Matrix::t(S))) {
        warnings <- character()
        withCallingHandlers(moran_test(tx, f$W, variables = "rows"), quorvex_warning = function(w) {
            warnings <<- c(warnings, conditionMessage(w))
            invokeRestart("muffleWarning")
        })
        expect_identical(warnings, c("'x' has constant rows, whose tests are NA: zero, three",
                                     paste("the variance of I is negative for rows one, huge: 'x' and 'W' do not",
                                           "meet the assumptions of the test under randomisation")))
        expect_warning(moran_mc(tx, f$W, 9, variables = "rows"), "'x' has constant rows", class = "quorvex_warning_constant")
    }
})

test_that("sparse features are centred through their sums and agree with the textbook formulas", {
    f <- variables_fixture()
    # (Not "large", whose textbook deviations lose digits, nor "tiny", whose
    # textbook fourth powers underflow.)
    keep <- c("a", "b", "one", "noise")
    res <- suppressWarnings(moran_test(f$S[, keep], f$W, variables = "columns"))
    textbook <- t(vapply(keep, function(v) suppressWarnings(textbook_moran(f$X[, v], f$W)), numeric(4)))
    expect_equal(unname(as.matrix(res[, c("I", "expectation", "variance", "statistic")])),
                 unname(textbook), tolerance = 1e-10)
})

test_that("p.adjust adds the adjusted p-values after p.value, the rows in their order", {
    f <- variables_fixture()
    for (method in c("BH", "holm", "bonferroni", "BY")) {
        for (test in list(function(...) moran_test(...), function(...) geary_test(...),
                          function(...) { set.seed(1); moran_mc(..., nsim = 19) })) {
            res <- suppressWarnings(test(f$S, f$W, p.adjust = method))
            expect_identical(names(res)[match("p.value", names(res)) + 1L], "p.adjusted")
            expect_identical(res$variable, colnames(f$X))
            expect_equal(res$p.adjusted, stats::p.adjust(res$p.value, method), label = method)
        }
    }
    expect_false("p.adjusted" %in% names(suppressWarnings(moran_test(f$S, f$W))))
    expect_identical(suppressWarnings(moran_test(f$S, f$W, p.adjust = "none")),
                     suppressWarnings(moran_test(f$S, f$W)))
})

test_that("moran_mc() of many variables gives each variable's test with the same seed, whatever the batching", {
    f <- variables_fixture()
    X <- f$X[, c("a", "b", "one", "large", "noise")]
    set.seed(7)
    together <- moran_mc(Matrix::Matrix(X, sparse = TRUE), f$W, 49, alternative = "two.sided")
    for (v in colnames(X)) {
        set.seed(7)
        alone <- moran_mc(X[, v], f$W, 49, alternative = "two.sided")
        row <- together[together$variable == v, ]
        expect_equal(c(row$I, row$rank, row$p.value),
                     unname(c(alone$statistic, alone$parameter, alone$p.value)), tolerance = 1e-12,
                     label = v)
    }
    # Small batches of features and blocks of permutations, features in
    # rows, a base matrix, a data frame: the same draws and results.
    small <- list(feature_values = 130, permutation_values = 150)
    again <- list(
        with_tuning(small, { set.seed(7); moran_mc(t(X), f$W, 49, "two.sided", variables = "rows") }),
        { set.seed(7); moran_mc(X, f$W, 49, "two.sided") },
        { set.seed(7); moran_mc(as.data.frame(X), f$W, 49, "two.sided") })
    for (res in again) expect_equal(res, together, tolerance = 1e-12)
    # The seed is left where the nsim permutations leave it.
    set.seed(7)
    moran_mc(X, f$W, 49)
    after <- runif(1)
    set.seed(7)
    for (i in 1:49) sample.int(60)
    expect_identical(runif(1), after)
    expect_warning(res <- moran_mc(f$S[, c("a", "zero")], f$W, 9), "constant columns, whose tests are NA: zero")
    expect_true(is.na(res$rank[2]) && !is.na(res$rank[1]))
})

test_that("bad features give their own errors", {
    f <- variables_fixture()
    S <- f$S
    na <- S
    na[3, "b"] <- NA
    na[5, "noise"] <- Inf
    cases <- list(
        list("too few rows", S[-1, ], "columns", "'x' has 59 rows but 'W' has 60 rows"),
        list("too few columns in rows", Matrix::t(S[-1, ]), "rows", "'x' has 59 columns but 'W' has 60 rows"),
        list("base matrix in rows", t(f$X[-1, ]), "rows", "'x' has 59 columns but 'W' has 60 rows"),
        list("NA in a sparse x", na, "columns", "'x' has NA, NaN or infinite values in columns: b, noise"),
        list("NA in a sparse x by rows", Matrix::t(na), "rows", "'x' has NA, NaN or infinite values in rows: b, noise"),
        list("NA in a dense Matrix", Matrix::Matrix(as.matrix(na), sparse = FALSE), "columns",
             "'x' has NA, NaN or infinite values in columns: b, noise"),
        list("pattern Matrix", methods::as(S, "nsparseMatrix"), "columns", "'x' must be a numeric matrix or data frame"),
        list("base matrix the other way round", t(f$X), "columns",
             "'x' has 9 rows but 'W' has 60 rows; its 60 columns are W's points with variables = \"rows\""),
        list("sparse matrix the other way round", S, "rows",
             "'x' has 9 columns but 'W' has 60 rows; its 60 rows are W's points with variables = \"columns\""),
        list("array", array(1, c(60, 2, 2)), "columns",
             "'x' must be a vector, a matrix or a data frame, not an array of 3 dimensions"),
        list("data frame in rows", as.data.frame(f$X), "rows",
             "'x' is a data frame, whose variables are its columns: 'variables' must be \"columns\""),
        list("orientation unknown", S, "diagonal", "'variables' must be one of \"columns\" or \"rows\""),
        list("orientation not a string", S, 2, "'variables' must be one of \"columns\" or \"rows\""))
    for (case in cases) {
        for (test in list(moran_test, geary_test, function(x, W, variables) moran_mc(x, W, 9, variables = variables))) {
            err <- tryCatch({ test(case[[2]], f$W, variables = case[[3]]); NULL }, error = function(e) e)
            expect_s3_class(err, error_class(case[[4]]))
            expect_identical(conditionMessage(err), case[[4]], label = case[[1]])
        }
    }
    expect_error(moran_test(S, f$W, p.adjust = "fdr2"), "'p.adjust' must be one of", fixed = TRUE)
    expect_error(moran_test(S, f$W[, -1]), "'W' must be a square numeric matrix", fixed = TRUE)
})

test_that("logical matrices of variables are taken as 0 and 1, a factor is told apart", {
    f <- variables_fixture()
    X <- f$X[, c("a", "b", "noise")] > 0
    numbers <- X + 0
    # (Geary's C of the sparse counts "a" has a negative variance, warned of.)
    for (test in list(function(...) suppressWarnings(moran_test(...)),
                      function(...) suppressWarnings(geary_test(...)))) {
        expected <- test(numbers, f$W)
        expect_identical(test(X, f$W), expected)
        # Sparse, centred through their sums as the same numbers are.
        sparse <- test(Matrix::Matrix(numbers, sparse = TRUE), f$W)
        expect_identical(test(Matrix::Matrix(X, sparse = TRUE), f$W), sparse)
        expect_identical(test(Matrix::t(Matrix::Matrix(X, sparse = TRUE)), f$W, variables = "rows"),
                         test(Matrix::t(Matrix::Matrix(numbers, sparse = TRUE)), f$W, variables = "rows"))
        expect_equal(sparse, expected, tolerance = 1e-12)
    }
    expect_error(moran_test(replace(X, 4, NA), f$W), "'x' has NA, NaN or infinite values in columns: a",
                 fixed = TRUE, class = "quorvex_error_x")
    for (call in list(function(x) moran_test(x, f$W), function(x) local_moran(x, f$W),
                      function(x) moran_plot(x, f$W, plot = FALSE))) {
        expect_error(call(factor(rpois(60, 3))),
                     "'x' is a factor: give its levels as numbers, as.numeric(as.character(x)), or its codes, as.integer(x)",
                     fixed = TRUE, class = "quorvex_error_x")
    }
})

test_that("where x and W both name their points, the names must be the same, in the same order", {
    f <- variables_fixture()
    ids <- sprintf("cell%02d", 1:60)
    W <- `dimnames<-`(f$W, list(ids, ids))
    X <- f$X[, c("a", "noise")]
    named <- `rownames<-`(X, ids)
    x <- setNames(X[, "noise"], ids)
    # The same names in the same order, and a data frame whose row names are
    # only its rows' numbers, pass.
    expect_identical(moran_test(named, W), moran_test(X, W))
    expect_identical(moran_test(as.data.frame(X), W), moran_test(X, W))
    expect_identical(moran_test(x, W)$estimate, moran_test(unname(x), W)$estimate)
    expect_identical(local_moran(x, W), local_moran(unname(x), W))
    reversed <- rev(ids)
    other <- replace(ids, c(3, 9, 20:27), paste0("spot", 1:10))
    cases <- list(
        list("vector in another order", function() moran_test(setNames(x, reversed), W),
             "'x' names the points of 'W' in another order: reorder it as W's rows, x[rownames(W)]"),
        list("matrix in another order", function() geary_test(`rownames<-`(X, reversed), W),
             "'x' names the points of 'W' in another order: reorder it as W's rows, x[rownames(W), ]"),
        list("sparse features in rows, in another order",
             function() moran_mc(Matrix::t(Matrix::Matrix(`rownames<-`(X, reversed), sparse = TRUE)), W, 9,
                                 variables = "rows"),
             "'x' names the points of 'W' in another order: reorder it as W's rows, x[, rownames(W)]"),
        list("data frame in another order", function() moran_test(`row.names<-`(as.data.frame(X), reversed), W),
             "'x' names the points of 'W' in another order: reorder it as W's rows, x[rownames(W), ]"),
        list("other names", function() local_g(setNames(x, other), W),
             "'x' names points that 'W' does not: spot1, spot2, spot3, spot4, spot5 and 5 more"),
        list("a name twice", function() moran_test(setNames(x, replace(ids, 2, ids[1])), W),
             "'x' names a point more than once: cell01"),
        list("y in another order", function() bivariate_moran(named, W, `rownames<-`(X, reversed)),
             "'y' names the points of 'W' in another order: reorder it as W's rows, y[rownames(W), ]"),
        list("the scatterplot", function() moran_plot(setNames(x, other), W, plot = FALSE),
             "'x' names points that 'W' does not: spot1, spot2, spot3, spot4, spot5 and 5 more"))
    for (case in cases) {
        err <- tryCatch({ case[[2]](); NULL }, error = function(e) e)
        expect_s3_class(err, "quorvex_error_x")
        expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
    }
})
