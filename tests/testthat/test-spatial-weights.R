# spatial_weights(): each kind of input gives the weights of the coordinates
# it stands for, with the points' names, and every bad argument its error.

square <- rbind(c(0, 0), c(3, 4), c(0, 4), c(6, 8))

# The weights that the routine gives for these coordinates, with ids as
# both dimnames.
expected_weights <- function(coords, threshold, ids = NULL) {
    W <- rcpp_spatial_weights(coords, threshold)
    if (!is.null(ids)) dimnames(W) <- list(ids, ids)
    W
}

# The value of expr without the warning that no point has a neighbour, which
# some cases give on purpose.
unwarned <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
        if (startsWith(conditionMessage(w), "no point has a neighbour")) invokeRestart("muffleWarning")
    })
}

test_that("every kind of coordinates gives the routine's weights, names kept", {
    named <- square
    rownames(named) <- c("a", "b", "c", "d")
    numbered <- square
    rownames(numbered) <- 1:4
    line <- c(north = 0, mill = 1.5, ford = 4, bridge = 4.5)
    frame <- data.frame(x = square[, 1], y = as.integer(square[, 2]))
    with_matrix_column <- data.frame(x = square[, 1])
    with_matrix_column$m <- cbind(y = square[, 2])
    cases <- list(
        list("double matrix", square, 5, square, NULL),
        list("integer matrix", matrix(as.integer(square), 4), 5, square, NULL),
        list("matrix with names", named, 5, square, letters[1:4]),
        list("matrix numbered 1..n", numbered, 5, square, NULL),
        list("matrix of one point", square[1, , drop = FALSE], 5, square[1, , drop = FALSE], NULL),
        list("matrix of no points", square[0, ], 5, square[0, ], NULL),
        list("named vector", line, 2, matrix(line), names(line)),
        list("integer vector", 1:5, 1, matrix(1:5), NULL),
        list("time series", ts(unname(line)), 2, matrix(line), NULL),
        list("numeric vector of a class of its own", structure(line, class = "reading"), 2, matrix(line),
             names(line)),
        list("one-dimensional array", array(line, 4, list(names(line))), 2, matrix(line), names(line)),
        list("data frame", frame, 5, square, NULL),
        list("data frame with row names", `row.names<-`(frame, c("w", "x", "y", "z")), 5, square,
             c("w", "x", "y", "z")),
        list("data frame numbered 1..n", `row.names<-`(frame, c(1, 2, 3, 4)), 5, square, NULL),
        list("data frame in another order", frame[c(3, 1, 4, 2), ], 5, square[c(3, 1, 4, 2), ],
             c("3", "1", "4", "2")),
        list("data frame without columns", data.frame(row.names = 1:3), 1, matrix(0, 3, 0), NULL),
        list("data frame with a matrix column: its columns are axes", with_matrix_column, 5, square, NULL),
        list("infinite threshold", square, Inf, square, NULL),
        list("negative threshold", square, -1, square, NULL),
        list("integer threshold", square, 5L, square, NULL))
    for (case in cases) {
        expect_identical(unwarned(spatial_weights(case[[2]], case[[3]])),
                         expected_weights(case[[4]], case[[3]], case[[5]]), label = case[[1]])
    }
})

test_that("a W without any link is warned of, with the threshold in its unit", {
    lonely <- "^no point has a neighbour within the threshold of "
    # Each case: the points, the threshold, and the warning (NA for none).
    cases <- list(
        list("plain coordinates", square, 0.5, paste0(lonely, "0.5: every weight is zero$")),
        list("negative threshold", square, -1, paste0(lonely, "-1: ")),
        list("all points in one place", matrix(1, 3, 2), 5, paste0(lonely, "5: ")),
        list("a vector", c(0, 10, 20), 1, paste0(lonely, "1: ")),
        list("links", square, 5, NA),
        list("only links whose weights overflow (NaN)", c(0, 1e-320, 5), 1, NA),
        list("links only beyond the first columns", c(10 * (1:598), 5990, 5991), 2, NA),
        list("one point", square[1, , drop = FALSE], 1, NA),
        list("no points", square[0, ], 1, NA))
    if (requireNamespace("sf", quietly = TRUE) && !nzchar(Sys.getenv("QUORVEX_VALGRIND"))) {
        lonlat <- sf::st_as_sf(data.frame(lon = c(0, 0.5, 1), lat = 0), coords = 1:2, crs = 4326)
        flat <- sf::st_as_sf(data.frame(square * 1000), coords = 1:2, crs = 32631)
        feet <- sf::st_as_sf(data.frame(square), coords = 1:2, crs = 2249)
        cases <- c(cases, list(
            list("longitude and latitude, a plain number meant as degrees", lonlat, 1,
                 paste0(lonely, "1 m \\(on longitude and latitude a plain threshold is in metres along ",
                        "the sphere\\): every weight is zero$")),
            list("longitude and latitude, a length", lonlat, units::set_units(10, km),
                 paste0(lonely, "10 \\[km\\]: ")),
            list("longitude and latitude, in reach", lonlat, units::set_units(100, km), NA),
            list("projected in US survey feet", feet, 1, paste0(lonely, "1 US_survey_foot: ")),
            list("projected in metres, a length in km", sf::st_geometry(flat), units::set_units(1, km),
                 paste0(lonely, "1 \\[km\\]: ")),
            list("no coordinate reference system", sf::st_set_crs(flat, NA), 1, paste0(lonely, "1: "))))
    }
    # The dense W and the sparse one alike.
    for (case in c(cases, lapply(cases, function(case) c(case, sparse = TRUE)))) {
        sparse <- isTRUE(case$sparse)
        label <- paste0(case[[1]], if (sparse) ", sparse")
        warnings <- character()
        W <- withCallingHandlers(spatial_weights(case[[2]], case[[3]], sparse = sparse), warning = function(w) {
            warnings <<- c(warnings, conditionMessage(w))
            invokeRestart("muffleWarning")
        })
        if (is.na(case[[4]])) {
            expect_identical(warnings, character(), label = label)
        } else {
            expect_length(warnings, 1)
            expect_match(warnings, case[[4]], label = label)
            expect_true(all(W == 0), label = label)
        }
    }
})

test_that("points with missing coordinates are warned of and left without neighbours", {
    x <- rbind(square, c(NA, 1), c(2, Inf))
    expect_warning(W <- spatial_weights(x, 5),
                   "^2 of the 6 points have a missing or infinite coordinate: they have no neighbours")
    expect_identical(W, rcpp_spatial_weights(x, 5))
    expect_silent(spatial_weights(square, 5))
})

skip_slow_sf <- function() {
    skip_if_not_installed("sf")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "sf's own code is slow under valgrind")
}

test_that("sf and sfc points in a projected CRS, with thresholds in any length unit", {
    skip_slow_sf()
    xyz <- cbind(square * 1000, c(0, 10, 20, 30))
    layer <- sf::st_as_sf(data.frame(xyz, site = c("a", "b", "c", "d"), row.names = c("a", "b", "c", "d")),
                          coords = 1:3, crs = 32631)
    flat <- sf::st_as_sf(data.frame(square * 1000), coords = 1:2, crs = 32631)
    feet <- sf::st_as_sf(data.frame(square * 3000), coords = 1:2, crs = 2249)
    xym <- sf::st_sfc(lapply(seq_len(4), function(i) sf::st_point(c(square[i, ] * 1000, 99), dim = "XYM")),
                      crs = 32631)
    km <- units::set_units(5.01, km)
    # Each case: its input and threshold, and the coordinates, plain
    # threshold and ids that the routine should see.
    cases <- list(
        list("sf with Z and row names", layer, 5010, xyz, 5010, letters[1:4]),
        list("threshold in km on metres", layer, km, xyz, 5010, letters[1:4]),
        list("sf without row names", flat, km, square * 1000, 5010, NULL),
        list("sfc", sf::st_geometry(flat), km, square * 1000, 5010, NULL),
        list("threshold in metres on US survey feet", feet, units::set_units(3000, m),
             square * 3000, 3000 * 3937 / 1200, NULL),
        list("XYM points: M is not an axis", xym, 5000, square * 1000, 5000, NULL))
    for (case in cases) {
        expect_identical(spatial_weights(case[[2]], case[[3]]),
                         expected_weights(case[[4]], case[[5]], case[[6]]), label = case[[1]])
    }
    # An empty point has no neighbours.
    holed <- sf::st_sfc(sf::st_point(c(0, 0)), sf::st_point(), sf::st_point(c(1, 0)), crs = 32631)
    expect_warning(W <- spatial_weights(holed, 2), "^1 of the 3 points")
    expect_identical(W, rcpp_spatial_weights(rbind(c(0, 0), c(NA, NA), c(1, 0)), 2))
    # With Z, an empty point holds fewer values than the others.
    holed <- sf::st_sfc(sf::st_point(c(0, 0, 0)), sf::st_point(dim = "XYZ"), sf::st_point(c(1, 0, 1)))
    expect_warning(W <- spatial_weights(holed, 2), "^1 of the 3 points")
    expect_identical(W, rcpp_spatial_weights(rbind(c(0, 0, 0), NA, c(1, 0, 1)), 2))
})

test_that("longitude and latitude give the neighbours along the sphere", {
    skip_slow_sf()
    quakes_sf <- sf::st_as_sf(datasets::quakes, coords = c("long", "lat"), crs = 4326)
    # Great-circle distances on the sphere of radius 6371008.8 m, which sf
    # uses for longitude and latitude (through s2).
    arc <- units::drop_units(sf::st_distance(quakes_sf))
    radius <- 6371008.8
    for (threshold in list(units::set_units(100, km), 250000, units::set_units(2000, km))) {
        metres <- if (inherits(threshold, "units")) units::drop_units(units::set_units(threshold, m)) else threshold
        W <- spatial_weights(quakes_sf, threshold)
        linked <- arc > 0 & arc <= metres
        expect_identical(W > 0, linked, label = format(threshold))
        # A neighbour weighs the inverse of the chord of its arc.
        inverse <- ifelse(linked, 1 / (2 * radius * sin(arc / (2 * radius))), 0)
        expect_equal(W, inverse / pmax(rowSums(inverse), 1e-300), tolerance = 1e-9,
                     label = format(threshold))
    }
    # Half the circumference and beyond: every pair of distinct points.
    W <- spatial_weights(quakes_sf[1:50, ], units::set_units(30000, km))
    expect_identical(W > 0, arc[1:50, 1:50] > 0)
})

test_that("each kind of bad argument raises its own error", {
    not_points <- "^'x' must be a numeric matrix or vector, a data frame of numeric columns, or an sf or sfc object of points"
    threshold_must <- "^'threshold' must be one number, or a length with units; it is "
    cases <- list(
        list("character matrix", matrix("1", 2, 2), 1, "^'x' must be a numeric matrix; it is a character matrix$"),
        list("logical matrix", matrix(TRUE, 2, 2), 1, "^'x' must be a numeric matrix; it is a logical matrix$"),
        list("character vector", c("1", "2"), 1, paste0(not_points, "; it is of class \"character\"$")),
        list("list", list(1, 2), 1, paste0(not_points, "; it is of class \"list\"$")),
        list("factor", factor(1:3), 1, paste0(not_points, "; it is of class \"factor\"$")),
        list("NULL", NULL, 1, paste0(not_points, "; it is of class \"NULL\"$")),
        list("3-d array", array(0, c(2, 2, 2)), 1, "^'x' must be a numeric matrix; it is an array of 3 dimensions$"),
        list("character 1-d array", array(c("1", "2")), 1, paste0(not_points, "; it is of class \"array\"$")),
        list("data frame with text and factor columns", data.frame(x = 1:2, id = c("a", "b"), f = factor(1:2)), 1,
             "^'x' must have numeric columns only; not numeric: id, f$"),
        list("data frame with a character matrix column",
             `[[<-`(data.frame(x = 1:2), "m", value = matrix(c("a", "b"))), 1,
             "^'x' must have numeric columns only; not numeric: m$"),
        list("NA threshold", square, NA_real_, paste0(threshold_must, "NA$")),
        list("logical NA threshold", square, NA, paste0(threshold_must, "of class \"logical\"$")),
        list("string threshold", square, "5", paste0(threshold_must, "of class \"character\"$")),
        list("two thresholds", square, c(1, 2), paste0(threshold_must, "of length 2$")),
        list("no threshold", square, numeric(0), paste0(threshold_must, "of length 0$")),
        list("NULL threshold", square, NULL, paste0(threshold_must, "NULL$")),
        list("factor threshold", square, factor(5), paste0(threshold_must, "of class \"factor\"$")),
        list("TRUE threshold", square, TRUE, paste0(threshold_must, "of class \"logical\"$")))
    if (requireNamespace("units", quietly = TRUE)) {
        cases <- c(cases, list(
            list("units threshold on plain coordinates", square, units::set_units(5, km),
                 "^'threshold' has units but the coordinates of 'x' have none: give a plain number"),
            list("coordinates with units", units::set_units(c(1, 2), m), 1,
                 paste0(not_points, "; it is of class \"units\"$"))))
    }
    if (requireNamespace("sf", quietly = TRUE)) {
        flat <- sf::st_as_sf(data.frame(square), coords = 1:2, crs = 32631)
        cases <- c(cases, list(
            list("threshold in seconds", flat, units::set_units(5, s), "^'threshold' must be a length: "),
            list("units threshold without a CRS", sf::st_set_crs(flat, NA), units::set_units(5, m),
                 "^'threshold' has units but the coordinate reference system of 'x' has none"),
            list("polygons", sf::st_buffer(flat, 1), 5,
                 "^'x' must hold POINT geometries; it has POLYGON: take a point per feature first, with sf::st_centroid\\(\\) or sf::st_point_on_surface\\(\\)$"),
            list("points and a line", sf::st_sfc(sf::st_point(c(0, 0)), sf::st_linestring(square)), 5,
                 "^'x' must hold POINT geometries; it has LINESTRING"),
            list("NA threshold on sf", flat, NA_real_, paste0(threshold_must, "NA$"))))
    }
    for (case in cases) {
        err <- tryCatch({ spatial_weights(case[[2]], case[[3]]); NULL }, error = function(e) e)
        # The threshold's errors are of the arguments, the others of the points.
        kind <- if (startsWith(case[[4]], "^'threshold'")) "argument" else "points"
        expect_s3_class(err, paste0("quorvex_error_", kind))
        expect_match(conditionMessage(err), case[[4]], label = case[[1]])
        expect_null(conditionCall(err), label = case[[1]])
    }
})

test_that("the names cost no copy of W", {
    skip_if_not(capabilities("profmem"), "R without memory profiling")
    x <- matrix(runif(600), 300, dimnames = list(sprintf("p%03d", 1:300), NULL))
    log <- tempfile()
    on.exit(unlink(log))
    utils::Rprofmem(log, threshold = 8 * 300^2)
    W <- spatial_weights(x, 0.2)
    utils::Rprofmem(NULL)
    expect_identical(rownames(W), rownames(x))
    # One allocation of the matrix's size: the result itself.
    expect_length(grep("^[0-9]+ :", readLines(log)), 1)
})

test_that("one place written two ways is one point on the sphere, never a neighbour of itself", {
    skip_slow_sf()
    # Each case: a place written one way and another, and two points within
    # 1200 km of it.
    cases <- list(
        list("longitudes 0 and 360", c(0, 0), c(360, 0), rbind(c(10, 0), c(350, 0))),
        list("longitudes 180 and -180", c(180, 5), c(-180, 5), rbind(c(175, 0), c(-172, 8))),
        list("longitudes -90 and 270", c(-90, 30), c(270, 30), rbind(c(-85, 30), c(268, 36))),
        list("longitudes -10 and 350", c(-10, -60), c(350, -60), rbind(c(-15, -60), c(-5, -62))),
        list("the north pole at longitudes 0 and 123", c(0, 90), c(123, 90), rbind(c(0, 85), c(77, 88))),
        list("the south pole at longitudes -45 and 180", c(-45, -90), c(180, -90), rbind(c(10, -84), c(-100, -89))))
    layer <- function(points) sf::st_as_sf(data.frame(points), coords = 1:2, crs = 4326)
    for (case in cases) {
        two_ways <- spatial_weights(layer(rbind(case[[2]], case[[3]], case[[4]])), units::set_units(1200, km))
        # The same place twice is a duplicate: no link between the two, and
        # the same weights as when it is written the same way twice.
        expect_identical(two_ways, spatial_weights(layer(rbind(case[[2]], case[[2]], case[[4]])),
                                                   units::set_units(1200, km)), label = case[[1]])
        expect_identical(two_ways[1, 2], 0, label = case[[1]])
        expect_true(all(two_ways[1:2, 3:4] > 0), label = case[[1]])
    }
    # The review's own case: two neighbours 10 degrees either way along the
    # equator, at the same distance.
    W <- spatial_weights(layer(cbind(c(0, 10, 350, 360), 0)), units::set_units(1200, km))
    expect_equal(W[1, ], c(0, 0.5, 0.5, 0), tolerance = 1e-12)
})

# Each function that takes points, called on p: those that name them 'x'
# and those that name them 'points'.
point_readers <- function() {
    v <- c(1, 4, 2, 8, 5)
    local <- data.frame(cluster = factor(rep("Not significant", 5)))
    list(x = list(spatial_weights = function(p) spatial_weights(p, 5),
                  nearest_distances = function(p) nearest_distances(p),
                  min_threshold = function(p) min_threshold(p)),
         points = list(correlogram = function(p) correlogram(v, p, 5),
                       cluster_map = function(p) cluster_map(local, p, plot = FALSE)))
}

test_that("every function that takes points reads them by the same rules, with the same errors", {
    five <- rbind(c(0, 0), c(3, 4), c(0, 4), c(6, 8), c(1, 1))
    # Each case: the points, and the error with %s for the argument's name.
    refused <- list(
        list("list", list(1, 2, 3, 4, 5),
             "'%s' must be a numeric matrix or vector, a data frame of numeric columns, or an sf or sfc object of points; it is of class \"list\""),
        list("character matrix", matrix(as.character(five), 5), "'%s' must be a numeric matrix; it is a character matrix"),
        list("3-d array", array(0, c(5, 2, 2)), "'%s' must be a numeric matrix; it is an array of 3 dimensions"),
        list("data frame with a text column", data.frame(five, id = letters[1:5]),
             "'%s' must have numeric columns only; not numeric: id"),
        list("factor", factor(1:5),
             "'%s' must be a numeric matrix or vector, a data frame of numeric columns, or an sf or sfc object of points; it is of class \"factor\""))
    if (requireNamespace("units", quietly = TRUE)) {
        refused <- c(refused, list(list("lengths with units", units::set_units(1:5, m),
             "'%s' must be a numeric matrix or vector, a data frame of numeric columns, or an sf or sfc object of points; it is of class \"units\"")))
    }
    readers <- point_readers()
    for (case in refused) {
        for (name in names(readers)) {
            for (reader in names(readers[[name]])) {
                err <- tryCatch({ suppressWarnings(readers[[name]][[reader]](case[[2]])); NULL },
                                error = function(e) e)
                label <- paste(case[[1]], reader, sep = ", ")
                expect_s3_class(err, "quorvex_error_points")
                expect_identical(conditionMessage(err), sprintf(case[[3]], name), label = label)
            }
        }
    }
    # Accepted alike: the points' names and the drawn coordinates follow
    # from the same reading (one axis drawn at y = 0).
    line <- c(north = 0, mill = 1.5, ford = 4, bridge = 4.5, weir = 7)
    frame <- data.frame(x = five[, 1])
    frame$m <- cbind(y = five[, 2])
    accepted <- list(
        list("matrix of one column", matrix(line, dimnames = list(names(line), NULL)), cbind(line, 0), names(line)),
        list("named one-dimensional array", array(line, 5, list(names(line))), cbind(line, 0), names(line)),
        list("time series", ts(unname(line)), cbind(line, 0), NULL),
        list("data frame with a matrix column", frame, five, NULL),
        list("matrix of three axes", cbind(five, 1:5), five, NULL))
    for (case in accepted) {
        W <- suppressWarnings(spatial_weights(case[[2]], 5))
        expect_identical(rownames(W), case[[4]], label = case[[1]])
        d <- nearest_distances(case[[2]])
        expect_identical(names(d), case[[4]], label = case[[1]])
        expect_true(all(d > 0), label = case[[1]])
        expect_true(is.numeric(min_threshold(case[[2]])), label = case[[1]])
        expect_s3_class(suppressWarnings(readers$points$correlogram(case[[2]])), "quorvex_correlogram")
        m <- readers$points$cluster_map(case[[2]])
        expect_equal(cbind(m$x, m$y), unname(case[[3]]), label = case[[1]])
    }
})

test_that("points left out or without neighbours are warned of as such", {
    holed <- rbind(square, c(NA, 1))
    calls <- list(
        "missing coordinate, dense" = function() spatial_weights(holed, 5),
        "missing coordinate, sparse" = function() spatial_weights(holed, 5, sparse = TRUE),
        "missing coordinate, distances" = function() nearest_distances(holed),
        "missing coordinate, smallest threshold" = function() min_threshold(holed),
        "no neighbour at all" = function() spatial_weights(square, 0.5),
        "a distance that overflows" = function() min_threshold(c(-1.7e308, 1.7e308, 1.69e308)),
        "correlogram rows of NA" = function() correlogram(c(1, 3, 2, 5), square, c(5, 0.5),
                                                          randomisation = FALSE))
    for (label in names(calls)) {
        expect_warning(calls[[label]](), class = "quorvex_warning_neighbours", label = label)
    }
})

test_that("a dense W too large to make is refused, as of its size, before anything is allocated", {
    skip_if_not(capabilities("profmem"), "R without memory profiling")
    beyond <- ", more than the 2^32 - 1 that a dense W can hold (65535 points): use sparse = TRUE"
    cases <- list(
        list("65536 points without coordinates", matrix(0, 65536, 0), paste0(
            "the dense W of 65536 points would need 8 n^2 = 3.436e+10 bytes (34.4 GB) and would hold ",
            "n^2 = 4.295e+09 entries", beyond)),
        list("70000 points on a line", seq_len(70000) + 0.5, paste0(
            "the dense W of 70000 points would need 8 n^2 = 3.92e+10 bytes (39.2 GB) and would hold ",
            "n^2 = 4.9e+09 entries", beyond)),
        list("70000 rows of a data frame", data.frame(x = seq_len(70000) + 0.5), paste0(
            "the dense W of 70000 points would need 8 n^2 = 3.92e+10 bytes (39.2 GB) and would hold ",
            "n^2 = 4.9e+09 entries", beyond)))
    log <- tempfile()
    on.exit(unlink(log))
    for (case in cases) {
        utils::Rprofmem(log, threshold = 2^21)
        err <- tryCatch({ spatial_weights(case[[2]], 1); NULL }, error = function(e) e)
        utils::Rprofmem(NULL)
        expect_s3_class(err, "quorvex_error_size")
        expect_identical(conditionMessage(err), case[[3]], label = case[[1]])
        # Nothing beyond the points' own copy (a few hundred kB).
        expect_length(grep("^[0-9]+ :", readLines(log)), 0)
    }
})

test_that("a data frame's coordinate columns can be named, and an identifier taken for one is warned of", {
    sites <- data.frame(id = 1:4, x = square[, 1], name = c("a", "b", "c", "d"), y = square[, 2],
                        row.names = c("w", "x", "y", "z"))
    expected <- expected_weights(square, 5, c("w", "x", "y", "z"))
    for (coords in list(c("x", "y"), c(2, 4), c(2L, 4L))) {
        expect_identical(spatial_weights(sites, 5, coords = coords), expected, label = deparse(coords))
    }
    expect_identical(spatial_weights(sites, 5, coords = c("y", "x")),
                     expected_weights(square[, 2:1], 5, c("w", "x", "y", "z")))
    # Each case: columns taken as coordinates, and the column warned of (NA
    # for none).
    looks <- "^the column %s of 'x' looks like an identifier but is taken as a coordinate: .*coords ="
    cases <- list(
        list("a column named id", data.frame(id = c(7, 2, 9, 4), x = square[, 1]), "id"),
        list("a column named ID", data.frame(ID = c(7, 2, 9, 4), x = square[, 1]), "ID"),
        list("a column named site_id", data.frame(site_id = c(7, 2, 9, 4), x = square[, 1]), "site_id"),
        list("a column of 1..n", data.frame(x = square[, 1], n = 1:4), "n"),
        list("a column of 1..n as doubles", data.frame(k = c(1, 2, 3, 4), y = square[, 2]), "k"),
        list("coordinates", data.frame(x = square[, 1], y = square[, 2]), NA),
        list("a column of 1..n among missing values", data.frame(x = c(1, NA, 3, 4), y = square[, 2]), NA),
        list("a grid, whose columns repeat 1..k", expand.grid(a = 1:3, b = 1:3), NA),
        list("a name that only ends in id", data.frame(grid = c(7, 2, 9, 4), x = square[, 1]), NA))
    for (case in cases) {
        if (is.na(case[[3]])) {
            expect_no_warning(suppressWarnings(spatial_weights(case[[2]], 5), classes = "quorvex_warning_neighbours"),
                              message = "looks like an identifier")
        } else {
            expect_warning(spatial_weights(case[[2]], 5), sprintf(looks, case[[3]]), class = "quorvex_warning_points",
                           label = case[[1]])
            # The same columns named are not warned of.
            expect_no_warning(spatial_weights(case[[2]], 5, coords = names(case[[2]])))
        }
    }
    expect_warning(nearest_distances(cases[[1]][[2]]), class = "quorvex_warning_points")
    bad <- list(list(sites, c("x", "lat")), list(sites, 5), list(sites, c(2, 2)), list(sites, character()),
                list(sites, 1.5), list(sites, TRUE))
    for (case in bad) {
        expect_error(spatial_weights(case[[1]], 5, coords = case[[2]]),
                     "^'coords' must name distinct columns of 'x', by name or number; its columns are id, x, name, y$",
                     class = "quorvex_error_argument")
    }
    expect_error(spatial_weights(square, 5, coords = 1:2),
                 "^'coords' chooses the columns of a data frame, but 'x' is of class \"matrix\"$",
                 class = "quorvex_error_argument")
})

test_that("an sp object is refused, with the advice to make it an sf object", {
    skip_if_not_installed("sp")
    points <- sp::SpatialPoints(square)
    for (x in list(points, sp::SpatialPointsDataFrame(points, data.frame(a = 1:4)))) {
        message <- sprintf("'x' is an sp object of class \"%s\": make it an sf object first, with sf::st_as_sf(x)",
                           class(x)[1])
        expect_error(spatial_weights(x, 5), message, fixed = TRUE, class = "quorvex_error_points")
        expect_error(nearest_distances(x), message, fixed = TRUE, class = "quorvex_error_points")
    }
})

test_that("a threshold that links every pair is warned of, longitude and latitude read as degrees said so", {
    xy <- as.matrix(datasets::quakes[1:200, c("long", "lat")])
    extent <- sqrt(sum(apply(xy, 2, function(a) diff(range(a)))^2))
    every <- "^the threshold of %s reaches across all the points of 'x' \\(the diagonal of their extent is %s\\): every point is a neighbour of every other"
    degrees <- "^the coordinates of 'x' look like longitude and latitude, and the threshold of %s is far larger than their extent"
    # Each case: points, threshold, the warning (NA for none).
    cases <- list(
        list("degrees, a threshold just across", xy, extent, sprintf(every, format(extent), format(extent, digits = 4))),
        list("degrees, a threshold in km", xy, 100, sprintf(degrees, "100")),
        list("degrees, a threshold in metres", xy, 1e5, sprintf(degrees, "1e\\+05")),
        list("degrees, a threshold in degrees", xy, 1, NA),
        list("just short of across", xy, extent * (1 - 1e-9), NA),
        list("an infinite threshold, on purpose", xy, Inf, NA),
        list("far beyond, but not longitude and latitude", xy * 10, 1e5, sprintf(every, "1e\\+05", ".*")),
        list("nine points", xy[1:9, ] * 10, 1e5, NA),
        list("a line", c(0, 1, 3, 4:10), 50, sprintf(every, "50", "10")))
    for (case in cases) {
        for (sparse in c(FALSE, TRUE)) {
            label <- paste0(case[[1]], if (sparse) ", sparse")
            if (is.na(case[[4]])) {
                expect_no_warning(spatial_weights(case[[2]], case[[3]], sparse = sparse), message = "threshold")
            } else {
                expect_warning(spatial_weights(case[[2]], case[[3]], sparse = sparse), case[[4]],
                               class = "quorvex_warning_argument", label = label)
            }
        }
    }
    skip_slow_sf()
    # On the sphere, the whole Earth is linked only beyond half its
    # circumference, which is an infinite chord: no warning.
    layer <- sf::st_as_sf(datasets::quakes[1:200, ], coords = c("long", "lat"), crs = 4326)
    expect_no_warning(spatial_weights(layer, units::set_units(1e5, km)))
    expect_warning(spatial_weights(layer, units::set_units(5000, km)), sprintf(every, "5000 \\[km\\]", ".*"),
                   class = "quorvex_warning_argument")
})

test_that("a large dense W whose sparse copy would be far smaller is told of once a session", {
    # The messages that expr gives (expect_no_message() of testthat 3.1.6
    # lets messages through).
    messages_of <- function(expr) {
        said <- character()
        withCallingHandlers(expr, message = function(m) {
            said <<- c(said, conditionMessage(m))
            invokeRestart("muffleMessage")
        })
        said
    }
    told <- get("told", asNamespace("quorvex"))
    rm(list = ls(told), envir = told)
    on.exit(rm(list = ls(told), envir = told), add = TRUE)
    set.seed(2)
    x <- matrix(runif(2000), ncol = 2)
    with_tuning(list(dense_note_bytes = 1e6), {
        # 8 MB dense; a few links a point.
        expect_message(W <- spatial_weights(x, 0.03),
                       "^the dense W of 1000 points takes 8 MB; with about [0-9.]+ neighbours a point the sparse one would take about [0-9]+ kB: sparse = TRUE",
                       class = "quorvex_message")
        expect_identical(W, spatial_weights(x, 0.03, sparse = TRUE) |> as.matrix())
        expect_length(messages_of(spatial_weights(x, 0.03)), 0)
        # Not so much smaller: not told.
        rm(list = ls(told), envir = told)
        expect_length(messages_of(spatial_weights(x, 0.5)), 0)
    })
    # Below the size, not told.
    expect_length(messages_of(spatial_weights(x, 0.03)), 0)
})
