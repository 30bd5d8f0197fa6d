# local_moran() and local_g(): the analytical moments against spdep's
# localmoran() and localG(), the permutation test against the same draws
# replayed point by point, its validity under spatial randomness and its
# agreement with spdep's localmoran_perm(), the clusters, many variables at
# once, and every kind of bad argument.

boston_tracts <- function() {
    skip_if_not_installed("spData")
    e <- new.env()
    utils::data("boston", package = "spData", envir = e)
    list(x = log(e$boston.c$CMEDV), W = rcpp_spatial_weights(e$boston.utm, 3))
}

quakes_case <- function() {
    list(x = datasets::quakes$mag,
         W = rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1))
}

# The permutation test replayed by hand, point by point: simulation s gives
# the neighbours of point i (in the order of W's columns) the values at
# positions draws[s, ] of the other points, in their order with point n in
# i's place; the statistic of each simulation from the lag, as it is
# defined; its ranks with a relative tolerance for ties.
replayed_local <- function(x, W, nsim, seed, statistic) {
    n <- length(x)
    s <- rowSums(W)
    V <- W / ifelse(s > 0, s, 1)
    k <- rowSums(W != 0)
    kmax <- max(k)
    set.seed(seed)
    draws <- t(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = kmax <= (n - 1) / 2),
                      integer(kmax)))
    z <- x - mean(x)
    m2 <- sum(z^2) / n
    of_lag <- switch(statistic,
                     moran = function(i, lag) z[i] / m2 * (lag - sum(V[i, ]) * mean(x)),
                     g = function(i, lag) lag / (sum(x) - x[i]))
    res <- matrix(NA_real_, n, 6, dimnames = list(NULL, c("mean", "var", "greater", "less", "two.sided", "folded")))
    for (i in which(k > 0)) {
        others <- seq_len(n - 1L)
        if (i != n) others[i] <- n
        neighbours <- which(W[i, ] != 0)
        simulated <- vapply(seq_len(nsim), function(s) {
            of_lag(i, sum(V[i, neighbours] * x[others[draws[s, seq_along(neighbours)]]]))
        }, 0)
        observed <- of_lag(i, sum(V[i, ] * x))
        slack <- 1e-9 * max(abs(simulated))
        above <- sum(simulated >= observed - slack)
        below <- sum(simulated <= observed + slack)
        rank <- nsim - above + 1 + (above + below - nsim) / 2
        res[i, ] <- c(mean(simulated), var(simulated), (above + 1) / (nsim + 1), (below + 1) / (nsim + 1),
                      min(1, 2 * min(rank, nsim + 2 - rank) / (nsim + 1)), (min(above, below) + 1) / (nsim + 1))
    }
    res
}

local_of <- function(statistic) switch(statistic, moran = local_moran, g = local_g)

test_that("without permutations the results are spdep's localmoran() and localG()", {
    skip_unless_spdep()
    boston <- boston_tracts()
    quakes <- quakes_case()
    points <- scattered(301, 5)
    cases <- list(
        list("Boston tracts, log value, islands", boston$x, boston$W),
        list("the quakes, magnitude", quakes$x, quakes$W),
        list("the quakes, a sparse W", quakes$x, methods::as(quakes$W, "CsparseMatrix")),
        list("random points with duplicates and islands", points$x, points$W),
        list("weighted, asymmetric, self-neighbour", odd_x, odd))
    for (case in cases) {
        x <- case[[2]]
        lw <- as_listw(case[[3]])
        linked <- Matrix::rowSums(case[[3]]) > 0
        for (alternative in c("two.sided", "greater", "less")) {
            label <- sprintf("%s, %s", case[[1]], alternative)
            theirs <- spdep::localmoran(x, lw, zero.policy = TRUE, alternative = alternative)
            ours <- local_moran(x, case[[3]], alternative = alternative)
            expect_equal(as.matrix(ours[1:5]), unclass(theirs)[, 1:5], tolerance = 1e-10,
                         ignore_attr = TRUE, label = label)
            expect_identical(names(ours)[1:5], colnames(theirs)[1:5], label = label)
            quadrant <- as.character(attr(theirs, "quadr")$mean)
            significant <- linked & theirs[, 5] <= 0.05
            expect_identical(as.character(ours$cluster),
                             ifelse(!linked, "Isolated", ifelse(significant, quadrant, "Not significant")),
                             label = label)

            theirs <- spdep::localG(x, lw, zero.policy = TRUE, return_internals = TRUE, alternative = alternative)
            ours <- local_g(x, case[[3]], alternative = alternative)
            expect_equal(ours$Z.Gi, as.vector(theirs), tolerance = 1e-10, label = label)
            expect_equal(as.matrix(ours[1:5]), attr(theirs, "internals"), tolerance = 1e-10,
                         ignore_attr = TRUE, label = label)
            significant <- linked & attr(theirs, "internals")[, 5] <= 0.05
            expect_identical(as.character(ours$cluster),
                             ifelse(!linked, "Isolated", ifelse(!significant, "Not significant",
                                                                 ifelse(theirs > 0, "High", "Low"))),
                             label = label)
        }
    }
})

test_that("the permutation test is the draws replayed point by point, in any batches", {
    # k from 0 to 22: with nsim = 99 the points with at most 9 neighbours
    # take their sums from the cross products of the draws, the others from
    # the simulated lags; batches of 50 entries hold one point.
    set.seed(3)
    p <- matrix(runif(600), 300)
    W <- rcpp_spatial_weights(p, 0.12)
    W[5, ] <- 0
    x <- p[, 1] + rnorm(300, sd = 0.3)
    cases <- list(list("inverse distances", x, W, 99),
                  list("integer values, binary W: many ties", round(3 * x), (W > 0) * 1, 99),
                  list("more simulations than points", x, W, 400),
                  list("weighted, asymmetric, self-neighbour", odd_x, odd, 39))
    for (case in cases) {
        for (statistic in c("moran", "g")) {
            reference <- replayed_local(case[[2]], case[[3]], case[[4]], 11, statistic)
            for (batch in c(50, 2^19)) {
                label <- sprintf("%s, %s, batches of %g", case[[1]], statistic, batch)
                old <- options(quorvex.local_batch = batch)
                for (alternative in c("two.sided", "greater", "less")) {
                    set.seed(11)
                    ours <- local_of(statistic)(case[[2]], case[[3]], case[[4]], alternative)
                    p <- reference[, alternative]
                    expect_equal(ours[[9]], p, tolerance = 1e-12, label = paste(label, alternative))
                }
                expect_equal(ours[[6]], reference[, "mean"], tolerance = 1e-10, label = label)
                expect_equal(ours[[7]], reference[, "var"], tolerance = 1e-8, label = label)
                expect_equal(ours[[8]], (ours[[1]] - ours[[6]]) / sqrt(ours[[7]]), label = label)
                expect_equal(ours[[10]], reference[, "folded"], tolerance = 1e-12, label = label)
                options(old)
            }
        }
    }
})

test_that("the same seed gives the same draws whatever the batches and the other variables", {
    points <- scattered(400, 8)
    y <- points$x
    other <- rnorm(400)
    set.seed(5)
    one <- local_moran(y, points$W, 199)
    after <- .Random.seed
    old <- options(quorvex.local_batch = 1000)
    on.exit(options(old))
    set.seed(5)
    expect_identical(local_moran(y, points$W, 199), one)
    expect_identical(.Random.seed, after)
    set.seed(5)
    both <- local_moran(data.frame(other = other, y = y), points$W, 199)
    expect_named(both, c("other", "y"))
    expect_identical(both$y, one)
    expect_identical(.Random.seed, after)
    set.seed(5)
    alone <- local_g(y, points$W, 199)
    set.seed(5)
    expect_identical(local_g(cbind(y, other), points$W, 199)$y, alone)
})
