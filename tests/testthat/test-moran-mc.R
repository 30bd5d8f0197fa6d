# moran_mc(): the permutation test against the same draws replayed by hand
# with the textbook statistic, against spdep's moran.mc with the same seed,
# on both paths and over several batches, ties, and its errors.

# spdep's algorithm in plain R: one sample(x) a simulation, in order, then
# the observed statistic last, its rank among all, and spdep's p-value for
# each alternative.
replayed_mc <- function(x, W, nsim) {
    I <- function(v) suppressWarnings(textbook_moran(v, W))[["I"]]
    res <- c(vapply(seq_len(nsim), function(i) I(sample(x)), 0), I(x))
    rank <- rank(res)[nsim + 1]
    above <- max(nsim - rank, 0)
    list(res = res, rank = rank, seed = .Random.seed,
         p = c(greater = (above + 1) / (nsim + 1), less = 1 - (above + 1) / (nsim + 1),
               two.sided = 1 - 2 * abs(rank - (nsim + 1) / 2) / (nsim + 1)))
}

test_that("the same seed gives the draws, statistics, rank and p-value of the test replayed by hand", {
    points <- scattered(301, 2)
    cases <- list(
        list("path with a point without neighbours", path_x, path, 59),
        list("weighted, asymmetric, self-neighbour", odd_x, odd, 39),
        list("random points with duplicates and islands", points$x, points$W, 39))
    for (case in cases) {
        set.seed(42)
        theirs <- replayed_mc(case[[2]], case[[3]], case[[4]])
        for (alternative in c("greater", "less", "two.sided")) {
            for (path in c("dense", "sparse")) {
                label <- sprintf("%s, %s, %s path", case[[1]], alternative, path)
                set.seed(42)
                ours <- moran_mc_on(path, case[[2]], case[[3]], case[[4]], alternative)
                # The test draws as many numbers as the replay, and no more.
                expect_identical(.Random.seed, theirs$seed, label = label)
                expect_equal(ours$res, theirs$res, tolerance = 1e-12, label = label)
                expect_identical(ours$parameter[["observed rank"]], theirs$rank, label = label)
                expect_equal(ours$p.value, theirs$p[[alternative]], tolerance = 1e-15, label = label)
                expect_identical(ours$statistic[["statistic"]], ours$res[case[[4]] + 1], label = label)
            }
        }
    }
})

test_that("a permutation that leaves x as it is ties with x itself", {
    # Six values in three pairs: 8 of the 720 orders give x back.
    x <- c(3, 1, 3, 1, 2, 2)
    for (path in c("dense", "sparse")) {
        set.seed(7)
        res <- moran_mc_on(path, x, odd, 500)
        set.seed(7)
        same <- vapply(1:500, function(i) identical(x[sample.int(6)], x), NA)
        expect_gt(sum(same), 0)
        expect_true(all(res$res[1:500][same] == res$res[501]), label = path)
        expect_identical(res$parameter[["observed rank"]], rank(res$res)[501], label = path)
    }
})

test_that("permutations in several batches give the test of each", {
    # 1000 points: batches of 262 permutations.
    points <- scattered(1000, 9)
    set.seed(3)
    sparse <- moran_mc_on("sparse", points$x, points$W, 599, "two.sided")
    set.seed(3)
    draws <- vapply(1:599, function(i) sample.int(1000), integer(1000))
    for (k in c(1, 261, 262, 523, 524, 599)) {
        expect_equal(sparse$res[k], fields(moran_test(points$x[draws[, k]], points$W))[1], tolerance = 1e-12,
                     label = sprintf("permutation %d", k))
    }
    expect_equal(sparse$statistic[[1]], fields(moran_test(points$x, points$W))[1], tolerance = 1e-12)
})

test_that("the result has the fields and classes of spdep's", {
    set.seed(1)
    res <- moran_mc(odd_x, odd, 9, alternative = "l")
    expect_s3_class(res, c("htest", "mc.sim"), exact = TRUE)
    expect_named(res, c("statistic", "parameter", "p.value", "alternative", "method", "data.name", "res"))
    expect_named(res$statistic, "statistic")
    expect_named(res$parameter, "observed rank")
    expect_identical(res$alternative, "less")
    expect_identical(res$method, "Monte-Carlo simulation of Moran I")
    expect_identical(res$data.name, "odd_x\nweights: odd\nnumber of simulations + 1: 10\n")
    expect_length(res$res, 10)
    expect_output(print(res), "Monte-Carlo simulation of Moran I.*observed rank = ")
})

test_that("the test agrees with spdep's moran.mc under the same seed", {
    skip_unless_spdep()
    quakes_W <- rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1)
    points <- scattered(400, 3)
    cases <- list(
        list("quakes, magnitude", datasets::quakes$mag, quakes_W, 49),
        list("random points with duplicates and islands", points$x, points$W, 199),
        list("the same, binary and symmetric", points$x, (points$W > 0) * 1, 99),
        list("weighted, asymmetric, self-neighbour", odd_x, odd, 99))
    for (case in cases) {
        lw <- to_listw(case[[3]])
        for (alternative in c("greater", "less", "two.sided")) {
            label <- sprintf("%s, %s", case[[1]], alternative)
            set.seed(2024)
            theirs <- spdep::moran.mc(case[[2]], lw, case[[4]], zero.policy = TRUE, alternative = alternative)
            set.seed(2024)
            ours <- moran_mc(case[[2]], case[[3]], case[[4]], alternative)
            expect_equal(ours$res, theirs$res, tolerance = 1e-10, label = label)
            expect_equal(ours$statistic, theirs$statistic, tolerance = 1e-10, label = label)
            expect_identical(ours[c("parameter", "p.value", "alternative", "method")],
                             theirs[c("parameter", "p.value", "alternative", "method")], label = label)
            expect_identical(class(ours), class(theirs), label = label)
        }
    }
})

test_that("each kind of bad argument raises its own error", {
    x <- c(1, 2, 4, 8)
    W <- path[1:4, 1:4]
    nsim <- "'nsim' must be a whole number of at least 1"
    cases <- list(
        list("unknown alternative", x, W, 9, "bigger",
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("nsim missing", x, W, NULL, "greater", nsim),
        list("nsim 0", x, W, 0, "greater", nsim),
        list("nsim 9.5", x, W, 9.5, "greater", nsim),
        list("nsim NA", x, W, NA_real_, "greater", nsim),
        list("nsim Inf", x, W, Inf, "greater", nsim),
        list("nsim character", x, W, "9", "greater", nsim),
        list("two nsim", x, W, c(9, 99), "greater", nsim),
        list("nsim above the 24 orders of 4 values", x, W, 25, "greater",
             "'nsim' is larger than the number of permutations of the 4 values of 'x'"),
        list("character matrix x", cbind(as.character(x)), W, 9, "greater",
             "'x' must be a numeric matrix or data frame"),
        list("array x", array(x, c(4, 1, 1)), W, 9, "greater",
             "'x' must be a vector, a matrix or a data frame, not an array of 3 dimensions"),
        list("matrix x of 3 rows", cbind(x[-1]), W, 9, "greater", "'x' has 3 rows but 'W' has 4 rows"),
        list("character x", as.character(x), W, 9, "greater", "'x' must be a numeric vector"),
        list("x too short", x[-1], W, 9, "greater", "'x' has 3 values but 'W' has 4 rows"),
        list("NA in x", replace(x, 2, NA), W, 9, "greater", "'x' has NA, NaN or infinite values"),
        list("constant x", rep(3, 4), W, 9, "greater", "'x' is constant: Moran's I is undefined"),
        list("W not square", x, W[, 1:3], 9, "greater", "'W' must be a square numeric matrix"),
        list("NaN in W", x, replace(W, 2, NaN), 9, "greater", "'W' has NA, NaN or infinite entries"),
        list("no neighbours at all", x, matrix(0, 4, 4), 9, "greater",
             "Moran's I needs at least one point with neighbours; 'W' has 0"))
    for (case in cases) {
        for (path in c("dense", "sparse")) {
            label <- sprintf("%s, %s path", case[[1]], path)
            err <- tryCatch({ moran_mc_on(path, case[[2]], case[[3]], case[[4]], case[[5]]); NULL },
                            error = function(e) e)
            expect_s3_class(err, error_class(case[[6]]))
            expect_identical(conditionMessage(err), case[[6]], label = label)
            expect_null(conditionCall(err), label = label)
        }
    }
    # Without an nsim argument at all, as with NULL.
    expect_error(moran_mc(x, W), nsim, fixed = TRUE)
})
