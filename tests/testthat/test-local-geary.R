# local_geary(): c_i against spdep's localC(), of one variable and of many
# at once, its moments against every draw of a point's neighbours counted
# out, the permutation test against the draws replayed point by point, its
# validity under spatial randomness, the groups, and its errors.

# Every variable of x (a column each) scaled as spdep's scale() scales it.
scaled <- function(x) scale(as.matrix(x))

# The conditional permutation test of c_i replayed by hand, as
# replayed_local() of test-local.R replays that of the lags.
replayed_geary <- function(X, W, nsim, seed) {
    Z <- scaled(X)
    n <- nrow(Z)
    V <- W / ifelse(rowSums(W) > 0, rowSums(W), 1)
    k <- rowSums(W != 0)
    kmax <- max(k)
    set.seed(seed)
    draws <- t(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = kmax <= (n - 1) / 2),
                      integer(kmax)))
    res <- matrix(NA_real_, n, 4, dimnames = list(NULL, c("mean", "var", "two.sided", "folded")))
    for (i in which(k > 0)) {
        others <- seq_len(n - 1L)
        if (i != n) others[i] <- n
        neighbours <- which(W[i, ] != 0)
        picked <- others[draws[, seq_along(neighbours), drop = FALSE]]
        simulated <- rowMeans(vapply(seq_len(ncol(Z)), function(v) {
            drop(matrix((Z[i, v] - Z[picked, v])^2, nsim) %*% V[i, neighbours])
        }, numeric(nsim)))
        observed <- mean(vapply(seq_len(ncol(Z)), function(v) sum(V[i, ] * (Z[i, v] - Z[, v])^2), 0))
        slack <- 1e-9 * max(abs(simulated))
        above <- sum(simulated >= observed - slack)
        below <- sum(simulated <= observed + slack)
        rank <- nsim - above + 1 + (above + below - nsim) / 2
        res[i, ] <- c(mean(simulated), var(simulated), min(1, 2 * min(rank, nsim + 2 - rank) / (nsim + 1)),
                      (min(above, below) + 1) / (nsim + 1))
    }
    res
}

# spdep's groups of one variable, GeoDa's rule: below the expectation by the
# quadrant of x and its lag (spdep's "High-High" and "Low-Low"), above it
# "Negative".
geary_groups <- function(x, lw, ours) {
    a <- x - mean(x)
    b <- spdep::lag.listw(lw, a, zero.policy = TRUE)
    quadrant <- ifelse(a > 0 & b > 0, "High-High", ifelse(a <= 0 & b <= 0, "Low-Low", "Other Positive"))
    ifelse(ours$Ci > ours$E.Ci, "Negative", quadrant)
}

test_that("c_i is spdep's localC(), of one variable and of all at once, and its groups GeoDa's", {
    skip_unless_spdep()
    skip_if_not_installed("spData")
    e <- new.env()
    utils::data("boston", package = "spData", envir = e)
    boston <- list(X = cbind(log(e$boston.c$CMEDV), e$boston.c$RM, e$boston.c$LSTAT),
                   W = rcpp_spatial_weights(e$boston.utm, 3))
    quakes <- list(X = as.matrix(datasets::quakes[, c("mag", "depth")]),
                   W = methods::as(rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1),
                                   "CsparseMatrix"))
    points <- scattered(301, 5)
    cases <- list(list("Boston tracts, islands", boston$X, boston$W),
                  list("the quakes, a sparse W", quakes$X, quakes$W),
                  list("random points with duplicates", cbind(points$x, points$x^2), points$W),
                  list("weighted, asymmetric, self-neighbour", cbind(odd_x, odd_x^3), odd))
    for (case in cases) {
        lw <- to_listw(as.matrix(case[[3]]))
        linked <- Matrix::rowSums(case[[3]]) > 0
        X <- case[[2]]
        for (v in seq_len(ncol(X))) {
            label <- sprintf("%s, variable %d", case[[1]], v)
            ours <- local_geary(X[, v], case[[3]], 0, alpha = 0.1)
            theirs <- spdep::localC(X[, v], lw, zero.policy = TRUE)
            expect_equal(ours$Ci[linked], as.vector(theirs)[linked], tolerance = 1e-10, label = label)
            significant <- linked & ours[[5]] <= 0.1
            expect_identical(as.character(ours$cluster),
                             ifelse(!linked, "Isolated", ifelse(significant, geary_groups(X[, v], lw, ours),
                                                                 "Not significant")), label = label)
        }
        ours <- local_geary(X, case[[3]], 0, multivariate = TRUE)
        expect_equal(ours$Ci[linked], spdep::localC(X, lw, zero.policy = TRUE)[linked], tolerance = 1e-10,
                     label = case[[1]])
        expect_identical(as.character(ours$cluster),
                         ifelse(!linked, "Isolated", ifelse(ours[[5]] > 0.05, "Not significant",
                                                             ifelse(ours$Ci > ours$E.Ci, "Negative", "Positive"))))
        expect_identical(local_geary(X, case[[3]], 0)[[2]], local_geary(X[, 2], case[[3]], 0))
    }
})

test_that("the moments of c_i are those of every draw of the neighbours' values counted out", {
    # W of six points, weighted, asymmetric, one self-neighbour: each
    # point's neighbours take every ordered draw from the other five.
    X <- cbind(odd_x, c(1, 0, 4, 2, 2, -3))
    n <- nrow(X)
    V <- odd / rowSums(odd)
    ordered <- function(pool, k) {
        if (k == 0L) return(list(integer(0)))
        unlist(lapply(pool, function(p) lapply(ordered(setdiff(pool, p), k - 1L), function(r) c(p, r))),
               recursive = FALSE)
    }
    for (set in list(1, 2, 1:2)) {
        Z <- scaled(X[, set, drop = FALSE])
        ours <- local_geary(X[, set], odd, 0, multivariate = length(set) > 1)
        for (i in seq_len(n)) {
            neighbours <- which(odd[i, ] != 0)
            values <- vapply(ordered(setdiff(seq_len(n), i), length(neighbours)), function(drawn) {
                mean(colSums(V[i, neighbours] * (rep(Z[i, ], each = length(drawn)) - Z[drawn, , drop = FALSE])^2))
            }, 0)
            label <- sprintf("variables %s, point %d", paste(set, collapse = "+"), i)
            expect_equal(ours$E.Ci[i], mean(values), tolerance = 1e-10, label = label)
            expect_equal(ours$Var.Ci[i], mean(values^2) - mean(values)^2, tolerance = 1e-10, label = label)
        }
    }
})

test_that("the permutation test is the draws replayed point by point, in any batches", {
    set.seed(3)
    p <- matrix(runif(400), 200)
    W <- rcpp_spatial_weights(p, 0.15)
    W[5, ] <- 0
    X <- cbind(p[, 1] + rnorm(200, sd = 0.3), rpois(200, 2))
    cases <- list(list("one variable", X[, 1], W, FALSE, 99),
                  list("integer values, binary W: many ties", X[, 2], (W > 0) * 1, FALSE, 99),
                  list("two at once", X, W, TRUE, 99),
                  list("weighted, asymmetric, self-neighbour", odd_x, odd, FALSE, 39))
    for (case in cases) {
        reference <- replayed_geary(case[[2]], case[[3]], case[[5]], 11)
        for (batch in c(50, 2^19)) {
            label <- sprintf("%s, batches of %g", case[[1]], batch)
            old <- options(quorvex.local_batch = batch)
            set.seed(11)
            ours <- local_geary(case[[2]], case[[3]], case[[5]], multivariate = case[[4]])
            options(old)
            expect_equal(ours[[9]], reference[, "two.sided"], tolerance = 1e-12, label = label)
            expect_equal(ours[[10]], reference[, "folded"], tolerance = 1e-12, label = label)
            expect_equal(ours[[6]], reference[, "mean"], tolerance = 1e-10, label = label)
            expect_equal(ours[[7]], reference[, "var"], tolerance = 1e-8, label = label)
        }
    }
})

test_that("under spatial randomness about 5 % of the permutation p-values are at most 0.05", {
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "permutation tests of 2000 points")
    set.seed(21)
    p <- matrix(runif(4000), 2000)
    W <- rcpp_spatial_weights(p, 0.055)
    shares <- vapply(1:3, function(r) {
        res <- local_geary(cbind(rnorm(2000), rexp(2000)), W, 199)
        c(vapply(res, function(f) mean(f[[9]] <= 0.05), 0),
          mean(local_geary(cbind(rnorm(2000), rnorm(2000)), W, 199, multivariate = TRUE)[[9]] <= 0.05))
    }, numeric(3))
    expect_true(all(abs(rowMeans(shares) - 0.05) < 0.015), label = paste(rowMeans(shares), collapse = ", "))
})

test_that("many variables, their orientation, and each bad argument", {
    points <- scattered(150, 4)
    X <- cbind(a = points$x, flat = 2, b = points$x^2)
    expect_warning(res <- local_geary(X, points$W, 0), "'x' has constant columns, whose tests are NA: flat",
                   fixed = TRUE)
    expect_named(res, c("a", "flat", "b"))
    expect_identical(res$b, local_geary(X[, "b"], points$W, 0))
    expect_true(all(is.na(res$flat$Ci)))
    expect_identical(levels(res$a$cluster),
                     c("High-High", "Low-Low", "Other Positive", "Negative", "Not significant", "Isolated"))
    expect_identical(levels(local_geary(X[, -2], points$W, 0, multivariate = TRUE)$cluster),
                     c("Positive", "Negative", "Not significant", "Isolated"))
    set.seed(1)
    by_columns <- local_geary(X[, -2], points$W, 99)
    set.seed(1)
    expect_identical(local_geary(Matrix::Matrix(t(X[, -2]), sparse = TRUE), points$W, 99, variables = "rows"),
                     by_columns)
    W <- path[1:4, 1:4]
    x <- c(1, 2, 4, 8)
    cases <- list(
        list("multivariate NA", list(x, W, multivariate = NA), "'multivariate' must be TRUE or FALSE"),
        list("a constant column, at once", list(cbind(a = x, b = 1), W, multivariate = TRUE),
             "'x' has constant columns: multivariate local Geary's c is undefined: b"),
        list("constant x", list(rep(1, 4), W), "'x' is constant: local Geary's c is undefined"),
        list("two points", list(1:2, path[1:2, 1:2]), "local Geary's c needs at least 3 points; 'W' has 2"),
        list("unknown variables", list(x, W, variables = "genes"),
             "'variables' must be one of \"columns\" or \"rows\""),
        list("a full row with itself, permuted", list(x, replace(W, c(1, 5, 9, 13), 1), nsim = 9),
             "a point has 4 neighbours, more than the 3 other points whose values are permuted"),
        list("no neighbours at all", list(x, matrix(0, 4, 4)),
             "local Geary's c needs at least one point with neighbours; 'W' has 0"))
    for (case in cases) {
        err <- tryCatch({ do.call(local_geary, case[[2]]); NULL }, error = function(e) e)
        expect_s3_class(err, error_class(case[[3]]))
        expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
    }
    expect_warning(local_geary(points$x, points$W, 99, alpha = 0.001), "'alpha' = 0.001 is below", class = "quorvex_warning_argument")
})
