# spatial_weights(sparse = TRUE): the dense W as a "dgCMatrix", to the bit,
# for every kind of input and the points that test the tiles (duplicates,
# missing coordinates, ties with the threshold, clusters, many axes, the
# sphere), past 65535 points, under a future plan, and its errors.

# The sparse W, checked: no stored zeros, and the dense W after as.matrix().
expect_sparse_as_dense <- function(x, threshold, label) {
    dense <- suppressWarnings(spatial_weights(x, threshold))
    sparse <- suppressWarnings(spatial_weights(x, threshold, sparse = TRUE))
    expect_s4_class(sparse, "dgCMatrix")
    expect_false(any(sparse@x == 0, na.rm = TRUE), label = paste(label, "stores no zeros"))
    # identical() first: a failing comparison of large matrices in full
    # takes minutes to describe.
    full <- as.matrix(sparse)
    same <- identical(full, dense)
    expect_true(same, label = label,
                info = if (!same && identical(dim(full), dim(dense))) {
                    sprintf("%d entries differ, by at most %.3g", sum(full != dense, na.rm = TRUE),
                            max(abs(full - dense), na.rm = TRUE))
                })
}

# Under valgrind, which checks the routine's memory, fewer points a case;
# the tests of how the tiles are cut, which are the package's R code alone,
# run elsewhere.
valgrind <- nzchar(Sys.getenv("QUORVEX_VALGRIND"))

# The sparse W of points built with the given tuning sizes (named as the
# options quorvex.<name>), which are restored after.
tuned_weights <- function(sizes, coords, threshold) {
    old <- options(stats::setNames(as.list(sizes), paste0("quorvex.", names(sizes))))
    on.exit(options(old))
    quorvex:::build_sparse_weights(coords, threshold, NULL)
}

test_that("the sparse W is the dense one, to the bit, for every kind of input", {
    set.seed(7)
    m <- if (valgrind) 500 else 1500
    side <- if (valgrind) 25 else 45
    plane <- matrix(runif(2 * m), ncol = 2)
    named <- `rownames<-`(plane[1:400, ], sprintf("site%03d", 1:400))
    broken <- plane
    broken[1:40, ] <- broken[41:80, ]                    # duplicates
    broken[5, 1] <- NA
    broken[9, 2] <- Inf
    broken[13, ] <- NaN
    grid <- as.matrix(expand.grid(x = 1:side, y = 1:side))   # distances 1 and sqrt(2) tie
    # Two points so close that their weight overflows: their rows hold NaN
    # and zeros where their neighbours' rows hold weights, so the links are
    # not mirrored; so neither are they where a weight is too small to hold.
    overflow <- rbind(c(0, 0), c(1e-320, 0), plane)
    underflow <- c(0, 1e-300, 1e300, runif(50))
    clustered <- rbind(matrix(rnorm(2 * 0.8 * m, sd = 0.004), ncol = 2) + rep(c(0.3, 0.7), each = 0.8 * m),
                       matrix(rnorm(2 * 400, sd = 0.01), ncol = 2),
                       matrix(runif(2 * 300, -1, 2), ncol = 2))
    cases <- list(
        list("uniform plane", plane, 0.04),
        list("integer matrix", matrix(as.integer(grid), ncol = 2), 1),
        list("names as dimnames", named, 0.08),
        list("duplicates, NA, Inf and NaN", broken, 0.04),
        list("ties with the threshold", grid, sqrt(2)),
        list("weights that overflow", overflow, 0.04),
        list("a weight too small to hold", underflow, 1e301),
        list("far from the origin, in steps of its rounding", 1e15 + grid / 8, 0.2),
        list("clusters and empty land", clustered, 0.002),
        list("a line", runif(4 * m / 3), 0.001),
        list("a named vector", c(a = 0, b = 1, c = 1.5, d = 9, e = 9.5), 1),
        list("three axes", matrix(runif(3 * m), ncol = 3), 0.1),
        list("seven axes", matrix(rnorm(7 * 600), ncol = 7), 2),
        list("data frame", data.frame(x = plane[, 1], y = plane[, 2]), 0.04),
        list("every pair linked", plane[1:300, ], Inf),
        list("threshold above the spread", plane[1:300, ], 5),
        list("no pair linked", plane, 0),
        list("negative threshold", plane, -1),
        list("one point", plane[1, , drop = FALSE], 1),
        list("no points", plane[0, ], 1),
        list("no axes", matrix(0, 4, 0), 1))
    for (case in cases) expect_sparse_as_dense(case[[2]], case[[3]], case[[1]])
})

test_that("sf and sfc points give the sparse W of the dense one, projected and on the sphere", {
    skip_if_not_installed("sf")
    skip_if(valgrind, "the package's R code alone, run without valgrind")
    set.seed(3)
    lonlat <- data.frame(lon = runif(800, -30, 30), lat = runif(800, -60, 60), id = sprintf("q%d", 1:800))
    lonlat[1:20, 1:2] <- lonlat[21:40, 1:2]
    geographic <- sf::st_as_sf(lonlat, coords = 1:2, crs = 4326)
    row.names(geographic) <- lonlat$id
    region <- sf::st_as_sf(data.frame(lon = runif(800, 5, 15), lat = runif(800, 40, 50)), coords = 1:2,
                           crs = 4326)
    projected <- sf::st_as_sf(data.frame(x = runif(800, 0, 5e4), y = runif(800, 0, 5e4)), coords = 1:2,
                              crs = 32631)
    cases <- list(
        list("sf, longitude and latitude over a third of the globe", geographic, 4e5),
        list("sf, a region, tiled in its plane", region, 4e4),
        list("sfc on the sphere", sf::st_geometry(geographic), 3e5),
        list("sf, projected", projected, 2500),
        list("sfc, projected, threshold with units", sf::st_geometry(projected),
             units::set_units(2.5, km)))
    for (case in cases) expect_sparse_as_dense(case[[2]], case[[3]], case[[1]])
})

test_that("a region of the sphere is tiled in its plane, a wider spread in space", {
    skip_if(valgrind, "the package's R code alone, run without valgrind")
    set.seed(4)
    region <- quorvex:::sphere_points(cbind(runif(500, 5, 15), runif(500, 40, 50)))
    wide <- quorvex:::sphere_points(cbind(runif(500, -180, 180), runif(500, -80, 80)))
    expect_identical(ncol(quorvex:::cap_plane(region)$coords), 2L)
    expect_null(quorvex:::cap_plane(wide))
    # The guide never drops a neighbour: the calls hold every link.
    guided <- quorvex:::build_sparse_weights(region, 5e4, NULL, sphere = TRUE)
    expect_identical(as.matrix(guided), rcpp_spatial_weights(region, 5e4))
})

test_that("tiles cut for their size and calls of any size give the same W", {
    skip_if(valgrind, "the package's R code alone, run without valgrind")
    set.seed(11)
    dense_blob <- rbind(matrix(rnorm(2 * 2500, sd = 0.002), ncol = 2), matrix(runif(200), ncol = 2))
    expected <- rcpp_spatial_weights(dense_blob, 0.001)
    # The blob's windows are larger than the limits below, and cut.
    uncut <- max(diff(quorvex:::grid_calls(quorvex:::cell_grid(dense_blob, 0.001))$window_at))
    expect_gt(uncut, 1000)
    for (limit in c(64L, 500L)) {
        old <- options(quorvex.window_points = limit)
        calls <- quorvex:::grid_calls(quorvex:::cell_grid(dense_blob, 0.001))
        options(old)
        expect_lt(max(diff(calls$window_at)), uncut / 2, label = limit)
        W <- tuned_weights(c(window_points = limit), dense_blob, 0.001)
        expect_identical(as.matrix(W), expected, label = sprintf("windows of at most %d points", limit))
    }
})

test_that("slabs of tiles, batches of calls, runs of batches and chunks of links of any size give the same W", {
    skip_if(valgrind, "the package's R code alone, run without valgrind")
    set.seed(13)
    coords <- rbind(matrix(runif(2 * 3000), ncol = 2), matrix(rnorm(2 * 1000, 0.5, 0.01), ncol = 2))
    expected <- rcpp_spatial_weights(coords, 0.02)
    # Each case: the points of a slab, the entries of a batch and the links
    # of a chunk. Small slabs cut the plane into many, small batches fall
    # into several runs; a batch's links fill the rest of a chunk and go on
    # in new ones, and chunks start and end inside rows.
    cases <- list(c(slab = 300, batch = 2000, chunk = 20011), c(slab = 1500, batch = 2e5, chunk = 2^22),
                  c(slab = 1e9, batch = 1, chunk = 50021), c(slab = 1e9, batch = 2e5, chunk = 3e4))
    for (limits in cases) {
        W <- tuned_weights(c(slab_points = limits[["slab"]], batch_entries = limits[["batch"]],
                             chunk_links = limits[["chunk"]]), coords, 0.02)
        expect_identical(as.matrix(W), expected,
                         label = sprintf("slabs of %g points, batches of %g entries, chunks of %g links",
                                         limits[["slab"]], limits[["batch"]], limits[["chunk"]]))
    }
})

test_that("the weights are put in the order of the columns in blocks of any size, or left as they are", {
    skip_if(valgrind, "the package's R code alone, run without valgrind")
    set.seed(17)
    plane <- matrix(runif(2 * 2000, 0.1, 1), ncol = 2)
    # The last two points' weights overflow: their rows hold NaN and zeros,
    # so the rows of their neighbours, the five points before them, are not
    # mirrored, and the blocks before those are.
    broken <- rbind(plane, matrix(runif(10, 0, 0.03), ncol = 2), c(0, 0), c(1e-320, 0))
    for (case in list(list("mirrored", plane, TRUE), list("not mirrored", broken, FALSE))) {
        W <- suppressWarnings(spatial_weights(case[[2]], 0.05, sparse = TRUE))
        rows <- Matrix::t(W)
        for (limit in c(500, 2^22)) {
            label <- sprintf("%s, blocks of %g entries", case[[1]], limit)
            old <- options(quorvex.mirror_entries = limit)
            got <- quorvex:::mirror_rows(rows@p, rows@i, list2env(list(x = rows@x)))
            options(old)
            expect_identical(got$mirrored, case[[3]], label = label)
            expect_identical(got$x, if (case[[3]]) W@x else rows@x, label = label)
        }
    }
})

# One row of W by the plain-R reference: distances to every point, the
# weights summed in the even and the odd columns apart.
reference_row <- function(coords, i, threshold) {
    d <- sqrt((coords[, 1] - coords[i, 1])^2 + (coords[, 2] - coords[i, 2])^2)
    w <- ifelse(d > 0 & d <= threshold, 1 / d, 0)
    w[is.na(w)] <- 0
    s <- ref_two_sums(as.list(w))
    if (s > 0) w / s else w
}

test_that("past 65535 points the sparse W has the reference's rows, and the dense W is refused", {
    skip_if(valgrind, "too slow under valgrind")
    set.seed(5)
    n <- 70001L
    coords <- matrix(runif(2 * n), ncol = 2)
    coords[1:50, ] <- coords[51:100, ]
    threshold <- 0.006
    W <- spatial_weights(coords, threshold, sparse = TRUE)
    expect_identical(dim(W), c(n, n))
    for (i in c(1L, 2L, 51L, sample(n, 12L), n)) {
        expect_identical(W[i, ], reference_row(coords, i, threshold), label = sprintf("row %d", i))
    }
    expect_error(spatial_weights(coords, threshold),
                 "^the dense W of 70001 points would need 8 n\\^2 = 3\\.92e\\+10 bytes \\(39\\.2 GB\\).*use sparse = TRUE$")
})

test_that("bad arguments give their errors before any work", {
    x <- matrix(runif(200), ncol = 2)
    cases <- list(
        list("sparse NA", function() spatial_weights(x, 0.1, sparse = NA), "^'sparse' must be TRUE or FALSE$"),
        list("sparse of length 2", function() spatial_weights(x, 0.1, sparse = c(TRUE, FALSE)),
             "^'sparse' must be TRUE or FALSE$"),
        list("sparse a string", function() spatial_weights(x, 0.1, sparse = "yes"),
             "^'sparse' must be TRUE or FALSE$"),
        list("threshold checked first", function() spatial_weights(x, "1", sparse = TRUE),
             "^'threshold' must be one number"),
        list("more links than a sparse matrix holds",
             function() tuned_weights(c(link_limit = 9899), x, Inf),
             "^the sparse W of these 100 points would hold 9900 links, more than a sparse matrix can hold"),
        list("every pair linked, duplicates not",
             function() tuned_weights(c(link_limit = 10000), rbind(x, x[1:3, ]), Inf),
             "^the sparse W of these 103 points would hold 10500 links"))
    # With a finite threshold the links are counted by the calls.
    links <- length(spatial_weights(x, 0.3, sparse = TRUE)@x)
    cases <- c(cases, list(list("more links than a sparse matrix holds, counted",
                                function() tuned_weights(c(link_limit = links - 1), x, 0.3),
                                sprintf("^the sparse W of these 100 points would hold %d links", links))))
    for (case in cases) expect_error(case[[2]](), case[[3]], label = case[[1]])
    # Exactly at the limit it is built.
    expect_identical(length(tuned_weights(c(link_limit = 9900), x, Inf)@x), 9900L)
    expect_identical(tuned_weights(c(link_limit = links), x, 0.3),
                     spatial_weights(x, 0.3, sparse = TRUE))
})

test_that("W too large for a dgCMatrix or for a call of the routine is the package's size error, before any call", {
    set.seed(31)
    x <- matrix(runif(600), ncol = 2)
    twice <- rbind(x, x[1:3, ])
    cluster <- rbind(matrix(0.5, 400, 2), matrix(runif(4000), ncol = 2))
    links <- "^the sparse W of these %d points would hold %s links, more than a sparse matrix can hold"
    call <- "^the sparse W of these %d points would need a call of the routine on %s points, more than it can take"
    # A threshold that spans the points leaves one call on all of them,
    # which no tile can make smaller: their links are every pair at
    # different places, counted without the call, which the routine could
    # not make (10^10 entries); so for fewer points when the routine is
    # told it takes fewer. Where the threshold does not span them, or the
    # call that is too large is a tile's (coincident points), W cannot be
    # made of its calls.
    cases <- list(
        list("a threshold that spans 1e5 points", c(link_limit = 2^31 - 1), matrix(runif(2e5), ncol = 2), 10,
             sprintf(links, 100000L, "9999900000")),
        list("a threshold that spans them, duplicates", c(call_entries = 250^2, link_limit = 1000), twice, 5,
             sprintf(links, 303L, 303^2 - 297 - 3 * 4)),
        list("a threshold that spans them, links within the limit", c(call_entries = 250^2), twice, 5,
             sprintf(call, 303L, "303")),
        list("one call, a threshold within the points", c(call_entries = 250^2, link_limit = 1000), x, 0.5,
             sprintf(call, 300L, "300")),
        list("a tile's call", c(call_entries = 300^2), cluster, 0.01, sprintf(call, 2400L, "4[0-9]{2}")))
    for (case in cases) {
        expect_error(tuned_weights(case[[2]], case[[3]], case[[4]]), case[[5]], class = "quorvex_error_size",
                     label = case[[1]])
    }
    # A call as large as the routine is told it takes is made (of a
    # threshold that spans the points, which is warned of).
    spanned <- function(expr) suppressWarnings(expr, classes = "quorvex_warning")
    expect_identical(spanned(tuned_weights(c(call_entries = 303^2), twice, 5)),
                     spanned(spatial_weights(twice, 5, sparse = TRUE)))
})

test_that("under a future plan of two workers the tiles give the same bits", {
    skip_on_cran()
    skip_if_not_installed("future.apply")
    skip_if(valgrind || nzchar(Sys.getenv("QUORVEX_SANITIZE")),
            "the workers would run outside the checked build")
    set.seed(9)
    coords <- matrix(runif(2 * 6000), ncol = 2)
    alone <- spatial_weights(coords, 0.02, sparse = TRUE)
    old <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old), add = TRUE)
    expect_true(quorvex:::plan_workers() > 1L)
    expect_identical(spatial_weights(coords, 0.02, sparse = TRUE), alone)
    # Parts of space for the two workers, each of many runs of calls.
    sizes <- options(quorvex.part_work = 2000, quorvex.batch_entries = 2000, quorvex.batches_per_run = 3)
    on.exit(options(sizes), add = TRUE)
    expect_identical(spatial_weights(coords, 0.02, sparse = TRUE), alone)
})
