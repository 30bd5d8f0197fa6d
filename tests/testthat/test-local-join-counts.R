# local_join_counts(): the counts of one and of two binary variables against
# spdep's local_joincount_uni() and local_joincount_bv(), their moments
# against every draw of a point's neighbours counted out, the permutation
# test against the draws replayed point by point, the points tested, and
# the errors.

skip_on_memcheck()

# The permutation test of the counts replayed by hand from the table of
# draws of the local tests (see replayed_geary() of test-local-geary.R): a
# point's neighbours take the values of b at the drawn positions of the
# others, its own position standing for the last; counts are whole numbers,
# compared as they are.
replayed_counts <- function(a, b, W, nsim, seed) {
    n <- length(a)
    k <- rowSums(W != 0)
    kmax <- max(k)
    set.seed(seed)
    draws <- t(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = kmax <= (n - 1) / 2),
                      integer(kmax)))
    res <- matrix(NA_real_, n, 5, dimnames = list(NULL, c("mean", "var", "greater", "two.sided", "folded")))
    for (i in which(a == 1 & k > 0)) {
        others <- seq_len(n - 1L)
        if (i != n) others[i] <- n
        picked <- others[draws[, seq_len(k[i]), drop = FALSE]]
        simulated <- rowSums(matrix(b[picked], nsim))
        observed <- sum(b[W[i, ] != 0])
        if (observed == 0) next
        above <- sum(simulated >= observed)
        below <- sum(simulated <= observed)
        rank <- nsim - above + 1 + (above + below - nsim) / 2
        res[i, ] <- c(mean(simulated), var(simulated), (above + 1) / (nsim + 1),
                      min(1, 2 * min(rank, nsim + 2 - rank) / (nsim + 1)), (min(above, below) + 1) / (nsim + 1))
    }
    res
}

test_that("the counts and the points tested are spdep's, of one variable, co-location and two variables", {
    skip_unless_spdep()
    set.seed(8)
    p <- matrix(runif(300), 150)
    # Inverse distances: the links count 1 each whatever their weights.
    W <- rcpp_spatial_weights(p, 0.2)
    expect_true(all(rowSums(W) > 0))
    lw <- suppressWarnings(spdep::mat2listw((W > 0) * 1, style = "B"))
    x <- as.integer(p[, 1] + rnorm(150, sd = 0.2) > 0.85)
    z <- as.integer(runif(150) < 0.3)
    cases <- list(
        list("one variable", function() local_join_counts(x, W, nsim = 19),
             spdep::local_joincount_uni(factor(x), "1", lw, nsim = 19), "BB"),
        list("one logical variable", function() local_join_counts(x == 1, W, nsim = 19),
             spdep::local_joincount_uni(factor(x), "1", lw, nsim = 19), "BB"),
        list("co-location", function() local_join_counts(x, W, y = z, nsim = 19),
             spdep::local_joincount_bv(x, z, lw, nsim = 19), "CLC"),
        list("x and not x", function() local_join_counts(x, W, y = 1 - x, nsim = 19),
             spdep::local_joincount_bv(x, 1 - x, lw, nsim = 19), "BJC"))
    for (case in cases) {
        ours <- case[[2]]()
        theirs <- case[[3]]
        expect_identical(names(ours)[1L], case[[4]], label = case[[1]])
        expect_identical(ours[[1L]], as.numeric(theirs[[1L]]), label = case[[1]])
        expect_identical(is.na(ours[[9L]]), is.na(theirs[[2L]]), label = case[[1]])
        expect_identical(is.na(ours[[4L]]), is.na(theirs[[2L]]), label = case[[1]])
    }
    # Several variables at once: each its own call, from the same draws.
    set.seed(2)
    many <- local_join_counts(cbind(a = x, b = z), W, nsim = 19)
    set.seed(2)
    expect_identical(many$b, local_join_counts(z, W, nsim = 19))
})

test_that("the moments are those of every draw of the neighbours' values counted out", {
    # The weighted, asymmetric W of six points (point 3 its own neighbour,
    # point 5 without neighbours), and a ring of eight.
    ring <- matrix(0, 8, 8)
    ring[cbind(1:8, c(2:8, 1))] <- ring[cbind(c(2:8, 1), 1:8)] <- 1
    ring[1, 5] <- 1
    cases <- list(list("six points", odd, c(1, 0, 1, 1, 0, 1), NULL),
                  list("six points, x against y", odd, c(1, 0, 1, 0, 0, 1), c(0, 1, 0, 1, 1, 0)),
                  list("six points, co-location", odd, c(1, 1, 1, 0, 0, 1), c(1, 0, 1, 1, 1, 1)),
                  list("a ring", ring, c(1, 1, 0, 0, 1, 0, 0, 0), NULL),
                  list("a ring, x against y", ring, c(1, 1, 0, 0, 1, 0, 0, 0), c(0, 0, 1, 1, 0, 0, 1, 0)))
    for (case in cases) {
        W <- case[[2]]
        x <- case[[3]]
        y <- case[[4]]
        a <- if (is.null(y)) x else if (any(x & y)) x * y else x
        b <- if (is.null(y)) x else if (any(x & y)) x * y else y
        n <- length(x)
        ours <- local_join_counts(x, W, y = y, nsim = 0)
        for (i in seq_len(n)) {
            k <- sum(W[i, ] != 0)
            label <- sprintf("%s, point %d", case[[1]], i)
            expect_identical(ours[[1L]][i], a[i] * sum(b[W[i, ] != 0]), label = label)
            if (k == 0L) next
            counts <- a[i] * colSums(matrix(b[-i][combn(n - 1L, k)], k))
            expect_equal(ours[[2L]][i], mean(counts), tolerance = 1e-12, label = label)
            expect_equal(ours[[3L]][i], mean(counts^2) - mean(counts)^2, tolerance = 1e-12, label = label)
        }
    }
})

test_that("the permutation test is the draws replayed point by point, in any batches", {
    set.seed(5)
    p <- matrix(runif(240), 120)
    W <- rcpp_spatial_weights(p, 0.14)
    W[7, ] <- 0
    W[3, 3] <- 1
    x <- as.integer(p[, 2] + rnorm(120, sd = 0.3) > 0.8)
    y <- as.integer(!x & runif(120) < 0.4)
    z <- as.integer(runif(120) < 0.5)
    cases <- list(list("one variable", x, NULL, x, x, W, 99),
                  list("x against y", x, y, x, y, W, 99),
                  list("co-location", x, z, x * z, x * z, W, 99),
                  list("six points", c(1, 0, 1, 1, 0, 1), NULL, c(1, 0, 1, 1, 0, 1), c(1, 0, 1, 1, 0, 1), odd, 39))
    for (case in cases) {
        reference <- replayed_counts(case[[4]], case[[5]], case[[6]], case[[7]], 11)
        for (batch in c(40, 2^19)) {
            label <- sprintf("%s, batches of %g", case[[1]], batch)
            old <- options(quorvex.local_batch = batch)
            set.seed(11)
            ours <- local_join_counts(case[[2]], case[[6]], y = case[[3]], nsim = case[[7]])
            options(old)
            expect_identical(ours[[9L]], reference[, "two.sided"], label = label)
            expect_identical(ours[[10L]], reference[, "folded"], label = label)
            tested <- !is.na(reference[, "mean"])
            expect_equal(ours[[6L]][tested], reference[tested, "mean"], tolerance = 1e-10, label = label)
            expect_equal(ours[[7L]][tested], reference[tested, "var"], tolerance = 1e-8, label = label)
        }
        set.seed(11)
        greater <- local_join_counts(case[[2]], case[[6]], y = case[[3]], nsim = case[[7]], alternative = "greater",
                                     p.adjust = "fdr", alpha = 0.1)
        expect_identical(greater[[9L]], reference[, "greater"], label = case[[1]])
        # The adjustment counts the tested points alone.
        significant <- p.adjust(reference[, "greater"], "fdr") <= 0.1
        linked <- rowSums(case[[6]] != 0) > 0
        expect_identical(as.character(greater$cluster),
                         ifelse(!linked, "Isolated", ifelse(!is.na(significant) & significant,
                                                             ifelse(greater[[1L]] > greater[[2L]], "High", "Low"),
                                                             "Not significant")), label = case[[1]])
    }
})

test_that("bad values, types and pairs of variables are refused, a variable without 1s warned of", {
    W <- path
    x <- c(1, 0, 1, 1, 0)
    cases <- list(
        list("a factor", list(factor(x), W), "'x' must be logical or numeric of 0 and 1: a factor or text of categories goes to join_counts()"),
        list("text", list(c("a", "b", "a", "a", "b"), W), "'x' must be logical or numeric of 0 and 1: a factor or text of categories goes to join_counts()"),
        list("other values", list(c(1, 2, 0, 1, 0), W), "'x' must be 0 or 1 (or TRUE or FALSE)"),
        list("other values in a column", list(cbind(a = x, b = x / 2), W), "'x' must be 0 or 1 (or TRUE or FALSE): other values in b"),
        list("other values in y", list(x, W, y = c(0, 1, 0, 0, 3)), "'y' must be 0 or 1 (or TRUE or FALSE)"),
        list("no 1s", list(numeric(5), W), "'x' has no 1s: its local join counts are all zero"),
        list("no 1s anywhere", list(cbind(numeric(5), FALSE), W), "'x' has no 1s: its local join counts are all zero"),
        list("all 1s", list(rep(TRUE, 5), W), "'x' is constant: local join count is undefined"),
        list("NA", list(c(1, NA, 0, 1, 0), W), "'x' has NA, NaN or infinite values"),
        list("y of another size", list(cbind(x, x, x), W, y = cbind(x, 1 - x)),
             "'y' has 2 variables but 'x' has 3: give one for all or one for each"),
        list("both cases at once", list(cbind(a = x, b = c(0, 1, 0, 0, 1)), W, y = c(1, 0, 0, 0, 0)),
             "'x' and 'y' are both 1 at some point for a but never for b: co-location and the bivariate join count are different statistics; test them in two calls"),
        list("two points", list(c(1, 0), path[1:2, 1:2]), "local join counts need at least 3 points; 'W' has 2"))
    for (case in cases) {
        err <- tryCatch({ do.call(local_join_counts, case[[2]]); NULL }, error = function(e) e)
        expect_s3_class(err, error_class(case[[3]]))
        expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
    }
    expect_warning(res <- local_join_counts(cbind(a = x, none = 0), W, nsim = 0),
                   "'x' has constant columns, whose tests are NA: none", fixed = TRUE)
    expect_true(all(is.na(res$none$BB)))
    expect_identical(levels(res$a$cluster), c("High", "Low", "Not significant", "Isolated"))
    expect_warning(local_join_counts(x, W, nsim = 99, alpha = 0.001), "'alpha' = 0.001 is below",
                   class = "quorvex_warning_argument")
})
