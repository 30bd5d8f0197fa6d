# nearest_distances() against distances by brute force on a table of
# inputs, and min_threshold() against the routine: at the threshold it
# gives no point that can have a neighbour is without one, a double below
# it one is.

# The k smallest positive distances of each row of the full matrix of
# distances D, Inf where there are fewer, NA for the points given as
# missing.
brute_nearest <- function(D, k, missing = rep(FALSE, nrow(D))) {
    D[D == 0] <- Inf
    res <- t(apply(D, 1, function(d) sort(d)[seq_len(k)]))
    if (k == 1L) res <- t(res)
    res[is.na(res)] <- Inf
    res[missing, ] <- NA
    res
}
plane_distances <- function(X) as.matrix(dist(X))

# Great-circle distances on the sphere of the package's radius, by the
# haversine formula.
sphere_distances <- function(lon, lat) {
    r <- 6371008.8
    p <- lat * pi / 180
    l <- lon * pi / 180
    h <- outer(p, p, function(a, b) sin((a - b) / 2)^2) +
        outer(cos(p), cos(p)) * outer(l, l, function(a, b) sin((a - b) / 2)^2)
    h[h > 1] <- 1
    2 * r * asin(sqrt(h))
}

test_that("nearest distances match brute force on a table of inputs", {
    set.seed(3)
    grid <- as.matrix(expand.grid(x = 1:4, y = 1:3))           # ties
    scattered <- matrix(runif(60), 30)
    scattered[1:4, ] <- scattered[5:8, ]                       # duplicates
    tiny <- matrix(c(0, 3e-200, 0, 0, 0, 4e-200), 3)          # squares underflow
    huge <- matrix(c(0, 3e200, 7e200, 0, 4e200, 4e200), 3)    # squares overflow
    cases <- list(
        list(x = grid, k = 3),
        list(x = scattered, k = 2),
        list(x = tiny, k = 2),
        list(x = huge, k = 1),
        list(x = rbind(c(0, 0), c(0, 0), c(1, 0), c(3, 0)), k = 5),   # k beyond the other places
        list(x = c(a = 0, b = 2, c = 2, d = 7), k = 2),                # a vector, named
        list(x = matrix(5, 3, 2), k = 1))                             # one place only
    for (case in cases) {
        X <- if (is.matrix(case$x)) case$x else matrix(case$x)
        # dist() itself underflows and overflows: it measures rescaled points.
        big <- max(abs(X))
        scale <- if (big > 1e100 || (big > 0 && big < 1e-100)) big else 1
        expected <- brute_nearest(plane_distances(X / scale), case$k) * scale
        got <- nearest_distances(case$x, case$k)
        if (case$k == 1L || is.null(dim(got))) got <- matrix(got, ncol = case$k)
        expect_equal(unname(got), unname(expected), tolerance = 1e-12)
    }
    expect_named(nearest_distances(c(a = 0, b = 2, c = 2, d = 7)), c("a", "b", "c", "d"))
})

test_that("missing coordinates give NA rows, said in a warning, and data frames keep their names", {
    X <- data.frame(x = c(0, 1, NA, 3, Inf), y = c(0, 0, 1, 0, 2), row.names = letters[1:5])
    expect_warning(d <- nearest_distances(X, 2), "2 of the 5 points have a missing or infinite coordinate")
    expected <- brute_nearest(plane_distances(as.matrix(X[c(1, 2, 4), ])), 2)
    expect_equal(unname(d[c(1, 2, 4), ]), unname(expected))
    expect_true(all(is.na(d[c(3, 5), ])))
    expect_equal(rownames(d), letters[1:5])
})

test_that("on longitude and latitude distances run along the sphere, across the antimeridian, in metres", {
    skip_if_not_installed("sf")
    skip_if_not_installed("units")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "sf's own code is slow under valgrind")
    set.seed(4)
    lon <- c(179.95, -179.95, 180, -180, (runif(20, 170, 190) + 180) %% 360 - 180, 0)
    lat <- c(10, 10, -5, -5, runif(20, -8, 8), 90)
    pts <- sf::st_as_sf(data.frame(lon = lon, lat = lat), coords = c("lon", "lat"), crs = 4326)
    d <- nearest_distances(pts, 3)
    expect_s3_class(d, "units")
    expect_equal(units::deparse_unit(d), "m")
    # The haversine formula puts the two writings of one place a few
    # nanometres apart.
    D <- sphere_distances(lon, lat)
    D[D < 1e-3] <- 0
    expected <- brute_nearest(D, 3)
    expect_equal(unname(units::drop_units(d)), expected, tolerance = 1e-9)
    # 180 and -180 are one place: a duplicate, never the nearest.
    expect_gt(units::drop_units(d)[3, 1], 0)
    # A projected layer gives the unit of its reference system.
    projected <- sf::st_as_sf(data.frame(x = c(0, 3, 10), y = c(0, 4, 0)), coords = c("x", "y"), crs = 32631)
    expect_equal(units::drop_units(nearest_distances(projected)), c(5, 5, sqrt(65)))
})

# The points of x that can have a neighbour have one in spatial_weights()
# at min_threshold(x), and one has none a double below it.
expect_smallest_threshold <- function(x, can = NULL) {
    t <- min_threshold(x)
    plain <- as.vector(t)
    below <- quorvex:::adjacent_double(plain, up = FALSE)
    if (inherits(t, "units")) below <- units::set_units(below, units::deparse_unit(t), mode = "standard")
    # The dense W, which holds the sparse one's bits and costs less to make
    # for a few points.
    alone <- function(threshold) {
        W <- suppressWarnings(spatial_weights(x, threshold))
        which(rowSums(W != 0) == 0L)
    }
    if (is.null(can)) can <- seq_len(nrow(suppressWarnings(spatial_weights(x, 0))))
    expect_length(intersect(alone(t), can), 0L)
    expect_gt(length(intersect(alone(below), can)), 0L)
    invisible(t)
}

test_that("the smallest threshold leaves no island, and a double below it one", {
    set.seed(5)
    expect_equal(expect_smallest_threshold(as.matrix(expand.grid(1:5, 1:4))), 1)
    for (seed in 1:3) {
        set.seed(seed)
        expect_smallest_threshold(matrix(runif(300), 100))
        expect_smallest_threshold(matrix(rnorm(300), 100))   # three axes
    }
    # Duplicates are never neighbours; a point with a missing coordinate
    # is left out, with a warning.
    p <- rbind(c(0, 0), c(0, 0), c(2, 0), c(2, 0), c(2, 3), c(NA, 1))
    expect_warning(t <- expect_smallest_threshold(p, can = 1:5), "1 of the 6 points have a missing")
    expect_equal(t, 3)
})

test_that("on longitude and latitude the smallest threshold is a length along the sphere", {
    skip_if_not_installed("sf")
    skip_if_not_installed("units")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "sf's own code is slow under valgrind")
    for (seed in 1:4) {
        set.seed(seed)
        lon <- (runif(60, 170, 190) + 180) %% 360 - 180
        lat <- runif(60, -60, 60)
        pts <- sf::st_as_sf(data.frame(lon = lon, lat = lat), coords = c("lon", "lat"), crs = 4326)
        t <- expect_smallest_threshold(pts)
        expect_equal(units::deparse_unit(t), "m")
        expect_equal(as.vector(t), max(brute_nearest(sphere_distances(lon, lat), 1)), tolerance = 1e-9)
    }
})

test_that("nearest_distances() and min_threshold() say what is wrong", {
    cases <- list(
        list(quote(nearest_distances(matrix(1:4, 2), k = 0)), "'k' must be a whole number of at least 1"),
        list(quote(nearest_distances(matrix(1:4, 2), k = 1.5)), "'k' must be a whole number"),
        list(quote(nearest_distances(list(1, 2))), "'x' must be a numeric matrix or vector"),
        list(quote(nearest_distances(data.frame(a = 1, b = "x"))), "not numeric: b"),
        list(quote(min_threshold(matrix(c(1, 1, 2, 2), 2, byrow = TRUE)[c(1, 1), ])),
             "the points lie at fewer than two places"),
        list(quote(min_threshold(5)), "the points lie at fewer than two places"))
    for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
