# correlogram(): each row against moran_test() or geary_test() on the W
# that spatial_weights() builds at its threshold, links near a threshold
# decided as the routine decides them, the adjusted p-values, the rows of
# thresholds too small to test, and the errors.

# The test of every variable at each threshold, the long way; a vector is
# one variable of its name.
threshold_by_threshold <- function(x, points, thresholds, test = moran_test) {
    if (is.null(dim(x))) x <- stats::setNames(data.frame(x), deparse1(substitute(x)))
    do.call(rbind, lapply(seq_along(thresholds), function(i) {
        W <- spatial_weights(points, thresholds[i])
        res <- test(x, W)
        data.frame(res[setdiff(names(res), "p.adjusted")], links = sum(W > 0) / nrow(W))
    }))
}

expect_rows <- function(cg, ref, statistic = "I") {
    columns <- c(statistic, "expectation", "variance", "statistic", "p.value")
    expect_equal(cg$variable, ref$variable)
    expect_equal(as.matrix(cg[columns]), as.matrix(ref[columns]), tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(cg$links, ref$links)
}

test_that("each row is the test on the W of its threshold, for one variable or many", {
    set.seed(7)
    p <- matrix(runif(400), 200)
    y <- data.frame(a = p[, 1] + rnorm(200, sd = 0.2), b = rnorm(200))
    thresholds <- c(0.3, 0.08, 0.15)
    cg <- correlogram(y, p, thresholds)
    expect_s3_class(cg, "quorvex_correlogram")
    expect_equal(names(cg), c("variable", "threshold", "links", "I", "expectation", "variance",
                              "statistic", "p.value", "p.adjusted"))
    expect_equal(cg$threshold, rep(thresholds, each = 2))
    expect_rows(cg, threshold_by_threshold(y, p, thresholds))
    expect_equal(cg$p.adjusted, p.adjust(cg$p.value, "holm"))
    one <- correlogram(y$a, p, thresholds, statistic = "geary", p.adjust = "fdr")
    expect_equal(unique(one$variable), "y$a")
    expect_rows(one, threshold_by_threshold(y$a, p, thresholds, geary_test), "C")
    expect_equal(one$p.adjusted, p.adjust(one$p.value, "fdr"))
})

test_that("links at a threshold's very distance are those of the routine", {
    # On a lattice the thresholds are distances of links. In three
    # dimensions, distances summed in another order than the routine's
    # differ from its own in the last bit for some pairs: thresholds at such
    # distances are decided by the routine.
    lattice <- expand.grid(x = 1:12, y = 1:10)
    z <- lattice$x + sin(lattice$y)
    expect_rows(correlogram(z, lattice, c(1, sqrt(2), 2)), threshold_by_threshold(z, lattice, c(1, sqrt(2), 2)))
    set.seed(8)
    p <- matrix(rnorm(600), 200)
    pairs <- which(upper.tri(diag(200)), arr.ind = TRUE)
    delta <- p[pairs[, 1], ] - p[pairs[, 2], ]
    ours <- sqrt(delta[, 1]^2 + delta[, 2]^2 + delta[, 3]^2)
    routine <- sqrt((delta[, 1]^2 + delta[, 3]^2) + delta[, 2]^2)
    differ <- which(ours != routine & ours < 1.2)
    expect_gt(length(differ), 0)
    thresholds <- c(1.2, pmin(ours, routine)[differ[1:3]])
    v <- p[, 1] + rnorm(200)
    expect_rows(correlogram(v, p, thresholds), threshold_by_threshold(v, p, thresholds))
})

test_that("longitude and latitude take thresholds with units; too small a threshold gives NA rows", {
    skip_if_not_installed("sf")
    skip_if_not_installed("units")
    set.seed(9)
    xy <- data.frame(lon = runif(80, 5, 7), lat = runif(80, 45, 46))
    pts <- sf::st_as_sf(xy, coords = c("lon", "lat"), crs = 4326)
    v <- xy$lon + rnorm(80, sd = 0.3)
    thresholds <- units::set_units(c(40, 10, 1e-3), "km")
    expect_warning(cg <- correlogram(v, pts, thresholds),
                   "fewer than 4 points have neighbours at the thresholds 0.001 [km]", fixed = TRUE)
    expect_equal(attr(cg, "unit"), "km")
    expect_rows(cg[1:2, ], threshold_by_threshold(v, pts, thresholds[1:2]))
    expect_true(all(is.na(cg[3, c("I", "p.value", "p.adjusted")])))
    expect_equal(cg$links[3], 0)
    expect_equal(cg$p.adjusted[1:2], p.adjust(cg$p.value[1:2], "holm"))
})

test_that("correlogram() says what is wrong", {
    p <- matrix(runif(40), 20)
    v <- runif(20)
    cases <- list(
        list(quote(correlogram(v, p, 0.5, statistic = "gini")), "'statistic' must be one of \"moran\" and \"geary\""),
        list(quote(correlogram(v, p, c(0.5, NA))), "'thresholds' must be a vector of numbers"),
        list(quote(correlogram(v, p, numeric(0))), "'thresholds' must be a vector of numbers"),
        list(quote(correlogram(v[-1], p, 0.5)), "'x' has 19 rows but 'points' has 20 points"),
        list(quote(correlogram(letters[1:20], p, 0.5)), "'x' must be a numeric vector, matrix or data frame"),
        list(quote(correlogram(v, p, 0.5, p.adjust = "none!")), "'p.adjust' must be one of"),
        list(quote(correlogram(v, p, 1e-9)), "no threshold leaves the 4 points with neighbours that Moran's I needs"),
        list(quote(correlogram(v, p, units::set_units(1, "m"))), "'threshold' has units but the coordinates"))
    # The too small threshold also gives spatial_weights()' warning.
    for (case in cases) expect_error(suppressWarnings(eval(case[[1]])), case[[2]], fixed = TRUE)
})

test_that("correlogram() reports a step of progress for each threshold", {
    skip_if_not_installed("progressr")
    old <- options(progressr.enable = TRUE)
    on.exit(options(old))
    set.seed(4)
    p <- matrix(runif(200), 100)
    v <- p[, 1] + rnorm(100, sd = 0.1)
    # progressr signals each step as a condition of class "progression",
    # which its handlers show; here they are counted by progressor (the
    # build at the largest threshold has one of its own).
    seen <- list()
    withCallingHandlers(correlogram(v, p, c(0.1, 0.2, 0.3, 0.4)), progression = function(p) {
        seen[[length(seen) + 1L]] <<- data.frame(id = p$progressor_uuid, type = p$type,
                                                 steps = if (is.null(p$steps)) NA else p$steps)
    })
    seen <- do.call(rbind, seen)
    mine <- seen$id[seen$type == "initiate" & seen$steps %in% 4]
    expect_length(mine, 1L)
    expect_identical(sum(seen$id == mine & seen$type == "update"), 4L)
})
