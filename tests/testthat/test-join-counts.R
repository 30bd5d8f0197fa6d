# join_counts(): the joins, expectations and variances against spdep's
# joincount.multi() and joincount.test() on the same W, the joins counted by
# hand once per unordered pair, the permutations replayed by hand and the
# same under any plan, and the errors.

# spdep's weights list of W as given (style "B" keeps the weights of a
# weighted W), with its points without neighbours.
listw_b <- function(W) {
    if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
        suppressWarnings(spdep::mat2listw(W, style = "B", zero.policy = TRUE))
    } else {
        suppressWarnings(spdep::mat2listw(W, style = "B"))
    }
}

# The rows of joincount.multi()'s matrix in the order of join_counts(): a
# pair a < b is spdep's row "b:a".
spdep_rows <- function(res, from, to) {
    keys <- ifelse(from == to, paste(from, to, sep = ":"), paste(to, from, sep = ":"))
    unclass(res)[keys, 1:3, drop = FALSE]
}

# The joins of each pair counted by hand: half the sum of W over the
# ordered pairs of points whose categories are the pair's, either way round.
hand_joins <- function(x, W, from, to) {
    mapply(function(a, b) {
        ends <- outer(x == a, x == b) | outer(x == b, x == a)
        sum(W[ends]) / 2
    }, from, to, USE.NAMES = FALSE)
}

odd_jc_x <- factor(c("a", "b", "a", "c", "b", "c", "a", "b"))

test_that("the joins, expectations and variances are those of joincount.multi() on the same W", {
    skip_unless_spdep()
    set.seed(3)
    p <- matrix(runif(200), 100)
    cases <- list(
        # Symmetric and binary, every point with neighbours: spdep's
        # defaults, whose n is then all points.
        list("binary, no islands", rcpp_spatial_weights(p, 0.3), factor(sample(c("x", "y", "z", "w"), 100, TRUE)),
             TRUE, TRUE),
        list("distance weights with islands", rcpp_spatial_weights(p, 0.08), factor(sample(c("x", "y", "z"), 100, TRUE)),
             FALSE, FALSE),
        list("binary links of the distance weights with islands", rcpp_spatial_weights(p, 0.08),
             factor(sample(c("x", "y", "z"), 100, TRUE)), TRUE, FALSE),
        list("weighted, asymmetric, self-neighbour", odd_weights, odd_jc_x, FALSE, FALSE),
        list("links of the asymmetric W", odd_weights, odd_jc_x, TRUE, FALSE))
    for (case in cases) {
        W <- case[[2]]
        x <- case[[3]]
        ours <- join_counts(x, W, binary = case[[4]])
        V <- if (case[[4]]) (W != 0) * 1 else W
        # With islands, n counts all points (spdep's adjust.n = FALSE).
        theirs <- if (case[[5]]) {
            spdep::joincount.multi(x, listw_b(V))
        } else {
            spdep::joincount.multi(x, listw_b(V), zero.policy = TRUE, adjust.n = FALSE)
        }
        expected <- spdep_rows(theirs, ours$from, ours$to)
        expect_equal(unname(as.matrix(ours[c("joins", "expectation", "variance")])), unname(expected),
                     tolerance = 1e-10, label = case[[1]])
        expect_equal(ours$joins, unname(hand_joins(x, V, ours$from, ours$to)), tolerance = 1e-12, label = case[[1]])
        expect_equal(ours$statistic, (ours$joins - ours$expectation) / sqrt(ours$variance), tolerance = 1e-14,
                     label = case[[1]])
    }
    expect_identical(rownames(ours), c("a:a", "a:b", "a:c", "b:b", "b:c", "c:c"))
    expect_identical(names(ours), c("from", "to", "joins", "expectation", "variance", "statistic", "p.value"))
})

test_that("two categories give the tests of joincount.test(), for each alternative", {
    skip_unless_spdep()
    set.seed(8)
    p <- matrix(runif(160), 80)
    W <- rcpp_spatial_weights(p, 0.25)
    x <- factor(ifelse(p[, 1] + rnorm(80, sd = 0.3) > 0.5, "high", "low"))
    B <- (W != 0) * 1
    for (alternative in c("greater", "less", "two.sided")) {
        ours <- join_counts(x, W, alternative = alternative)
        theirs <- spdep::joincount.test(x, listw_b(B), alternative = alternative)
        same <- ours[ours$from == ours$to, ]
        for (k in 1:2) {
            expect_equal(c(same$joins[k], same$expectation[k], same$variance[k]), unname(theirs[[k]]$estimate),
                         tolerance = 1e-10, label = alternative)
            expect_equal(same$statistic[k], unname(theirs[[k]]$statistic), tolerance = 1e-10, label = alternative)
            expect_equal(same$p.value[k], unname(theirs[[k]]$p.value), tolerance = 1e-10, label = alternative)
        }
    }
})

test_that("character and logical x are their factors, and levels no point takes are dropped", {
    x <- c("b", "a", "b", "b", "a", "c", "a", "c")
    base <- join_counts(x, odd_weights)
    expect_identical(join_counts(factor(x), odd_weights), base)
    expect_identical(join_counts(factor(x, levels = c("a", "z", "b", "c")), odd_weights), base)
    # The levels' order is the rows' order.
    backwards <- join_counts(factor(x, levels = c("c", "b", "a")), odd_weights)
    expect_identical(rownames(backwards), c("c:c", "c:b", "c:a", "b:b", "b:a", "a:a"))
    expect_identical(backwards$joins[c(6, 5, 3, 4, 2, 1)], base$joins)
    l <- c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE)
    expect_identical(join_counts(l, odd_weights), join_counts(factor(l), odd_weights))
    expect_identical(join_counts(l, odd_weights)$from, c("FALSE", "FALSE", "TRUE"))
    # A category of one point has no same joins to vary: its deviate is NA.
    one <- join_counts(c("a", "a", "a", "b", "a", "a", "a", "a"), odd_weights)
    expect_identical(one$variance[3], 0)
    expect_true(is.na(one$statistic[3]) && is.na(one$p.value[3]))
})

test_that("the permutations are one sample.int() a simulation, replayed by hand", {
    x <- odd_jc_x
    nsim <- 199
    for (binary in c(TRUE, FALSE)) {
        V <- if (binary) (odd_weights != 0) * 1 else odd_weights
        set.seed(21)
        ours <- join_counts(x, odd_weights, nsim = nsim, binary = binary, alternative = "two.sided", p.adjust = "BH")
        after <- .Random.seed
        set.seed(21)
        sims <- vapply(seq_len(nsim), function(k) hand_joins(x[sample.int(8)], V, ours$from, ours$to),
                       numeric(6))
        expect_identical(.Random.seed, after)
        expect_equal(ours$perm_mean, rowMeans(sims), tolerance = 1e-12)
        expect_equal(ours$perm_sd, apply(sims, 1, sd), tolerance = 1e-12)
        expect_equal(ours$perm_statistic, (ours$joins - rowMeans(sims)) / apply(sims, 1, sd), tolerance = 1e-12)
        greater <- (rowSums(sims >= ours$joins - 1e-12) + 1) / (nsim + 1)
        less <- (rowSums(sims <= ours$joins + 1e-12) + 1) / (nsim + 1)
        expect_equal(ours$perm_p.value, pmin(1, 2 * pmin(greater, less)), tolerance = 1e-15)
        expect_identical(ours$perm_p.adjusted, p.adjust(ours$perm_p.value, "BH"))
        expect_identical(ours$p.adjusted, p.adjust(ours$p.value, "BH"))
    }
    expect_identical(names(ours), c("from", "to", "joins", "expectation", "variance", "statistic", "p.value",
                                    "p.adjusted", "perm_mean", "perm_sd", "perm_statistic", "perm_p.value",
                                    "perm_p.adjusted"))
})

test_that("a permutation p-value is never below 1 / (nsim + 1)", {
    # Two blocks of one category each: the same joins are as high, and the
    # different ones as low, as they can be.
    block <- kronecker(diag(2), matrix(1, 10, 10))
    diag(block) <- 0
    block[10, 11] <- block[11, 10] <- 1
    x <- rep(c("in", "out"), each = 10)
    for (alternative in c("greater", "less", "two.sided")) {
        set.seed(4)
        res <- join_counts(x, block, nsim = 99, alternative = alternative)
        expect_true(all(res$perm_p.value >= 1 / 100), label = alternative)
        expect_identical(min(res$perm_p.value), if (alternative == "two.sided") 2 / 100 else 1 / 100,
                         label = alternative)
    }
})

test_that("under a plan the permutations are the same whatever the number of workers", {
    skip_on_cran()
    skip_if_not_installed("future")
    skip_if(nzchar(Sys.getenv("QUORVEX_SANITIZE")) || nzchar(Sys.getenv("QUORVEX_VALGRIND")),
            "the workers would run outside the checker")
    set.seed(6)
    p <- matrix(runif(600), 300)
    W <- spatial_weights(p, 0.1, sparse = TRUE)
    x <- factor(sample(letters[1:4], 300, TRUE))
    # Blocks of 9 simulations, each worth a piece.
    old <- options(quorvex.plan_work = 0, quorvex.permutation_values = 9 * 300)
    on.exit(options(old), add = TRUE)
    run <- function(strategy, workers) {
        old_plan <- future::plan(strategy, workers = workers)
        on.exit(future::plan(old_plan))
        set.seed(12)
        list(res = join_counts(x, W, nsim = 50), after = runif(1))
    }
    one <- run(future::multisession, 1)
    expect_identical(run(future::multisession, 2), one)
    if (future::supportsMulticore()) expect_identical(run(future::multicore, 3), one)
    set.seed(12)
    alone <- join_counts(x, W, nsim = 50)
    expect_identical(one$res[1:7], alone[1:7])
    expect_false(identical(one$res$perm_mean, alone$perm_mean))
})

test_that("the errors say what is wrong with x or W", {
    named_jc <- odd_weights
    dimnames(named_jc) <- list(1:8, 1:8)
    cases <- list(
        list(factor(rep("a", 8)), odd_weights, "x", "'x' has one category \\(\"a\"\\): the join counts need at least two"),
        list(factor(rep("a", 8), levels = c("a", "b")), odd_weights, "x", "'x' has one category \\(\"a\"\\): the join counts"),
        list(c(1, 2, 1, 2, 1, 2, 1, 2), odd_weights, "x", "'x' is numeric: .* use factor\\(x\\)"),
        list(1:8, odd_weights, "x", "'x' is numeric"),
        list(replace(odd_jc_x, 2, NA), odd_weights, "x", "'x' has NA values"),
        list(odd_jc_x[-1], odd_weights, "x", "'x' has 7 values but 'W' has 8 rows"),
        list(matrix("a", 8, 2), odd_weights, "x", "not a matrix or data frame"),
        list(list(1, 2), odd_weights, "x", "'x' must be a factor, a character or a logical vector"),
        list(factor(c("a", "b", "a")), diag(3), "x", "needs at least 4 points; 'x' has 3"),
        list(odd_jc_x, matrix(0, 8, 8), "W", "'W' has no links"),
        list(odd_jc_x, odd_weights[, -1], "W", "'W' must be a square numeric matrix"),
        list(odd_jc_x, -odd_weights, "W", "'W' has negative entries"),
        list(setNames(odd_jc_x, 8:1), named_jc, "x", "'x' names the points of 'W' in another order: .*x\\[rownames\\(W\\)\\]"),
        list(setNames(odd_jc_x, 11:18), named_jc, "x", "'x' names points that 'W' does not: 11, 12"))
    for (case in cases) {
        expect_error(join_counts(case[[1]], case[[2]]), case[[4]], class = paste0("quorvex_error_", case[[3]]))
    }
    expect_error(join_counts(odd_jc_x, odd_weights, nsim = 1.5), "'nsim' must be a whole number of at least 0")
    expect_error(join_counts(odd_jc_x, odd_weights, binary = NA), "'binary' must be TRUE or FALSE")
    expect_error(join_counts(odd_jc_x, odd_weights, p.adjust = "nope"), "'p.adjust' must be one of")
})
