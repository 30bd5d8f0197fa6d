# The R face of the weights. rcpp_spatial_weights() hands both arguments
# unchanged to the registered routine, which converts and checks them itself,
# so the errors a user sees are those of the compiled code (see
# ?rcpp_spatial_weights). spatial_weights() meets users' data where it lives:
# one method per kind of input turns it into a coordinate matrix, point ids
# and a plain threshold in the coordinates' units, and build_weights() makes
# W of them.

rcpp_spatial_weights <- function(coords, threshold) {
    .Call(`_quorvex_rcpp_spatial_weights`, coords, threshold)
}

check_threshold <- function(threshold) {
    what <- if (is.null(threshold)) "NULL"
            else if (!is.numeric(threshold)) sprintf("of class \"%s\"", class(threshold)[1L])
            else if (length(threshold) != 1L) sprintf("of length %d", length(threshold))
            else if (is.na(threshold)) "NA"
    if (!is.null(what)) {
        stop("'threshold' must be one number, or a length with units; it is ", what, call. = FALSE)
    }
    as.vector(threshold, "double")
}

# A threshold for coordinates without units: one number.
plain_threshold <- function(threshold) {
    if (inherits(threshold, "units")) {
        stop("'threshold' has units but the coordinates of 'x' have none: give a plain number ",
             "in the coordinates' units", call. = FALSE)
    }
    check_threshold(threshold)
}

# A threshold as the user gave it, for messages: with its units, or with
# the unit of the coordinates where they have one.
threshold_text <- function(threshold, unit = NULL) {
    if (inherits(threshold, "units")) return(format(threshold))
    paste(c(format(threshold), unit), collapse = " ")
}

# Names that identify the points, or NULL when there are none or they are
# just 1..n.
point_ids <- function(names, n) {
    if (is.null(names) || identical(as.character(names), as.character(seq_len(n)))) return(NULL)
    as.character(names)
}

# A data frame's row names, unless R made them up.
row_names <- function(x) {
    if (.row_names_info(x) < 0L) NULL else row.names(x)
}

# ---- Points of sf and sfc objects ---------------------------------------

# The mean radius of the Earth, in metres.
earth_radius <- 6371008.8

# Longitude and latitude in degrees as Earth-centred 3-D coordinates, in
# metres, on the sphere of that radius. One place must give one point, to
# the bit, however it is written, or its two writings would be neighbours at
# a distance of rounding: longitudes are first brought into [0, 360), which
# %% does exactly (so that 360 becomes 0 and -180 180), and sinpi() and
# cospi() are exact at multiples of 90 degrees, so that a pole has x = y = 0
# at any longitude.
sphere_points <- function(lonlat) {
    lon <- (lonlat[, 1] %% 360) / 180
    lat <- lonlat[, 2] / 180
    earth_radius * cbind(cospi(lat) * cospi(lon), cospi(lat) * sinpi(lon), sinpi(lat))
}

# A units threshold as a plain number in the given unit.
in_units <- function(threshold, unit) {
    converted <- tryCatch(units::set_units(threshold, units(unit), mode = "standard"),
                          error = function(e) {
        stop("'threshold' must be a length: ", conditionMessage(e), call. = FALSE)
    })
    as.vector(unclass(converted)) / as.vector(unclass(unit))
}

# A distance along the sphere (metres, or a length with units) as the chord
# of that arc: points within the chord are within the distance. From half
# the circumference on, every pair is.
chord_threshold <- function(threshold) {
    if (inherits(threshold, "units")) threshold <- in_units(threshold, units::as_units("m"))
    arc <- check_threshold(threshold)
    if (arc >= pi * earth_radius) return(Inf)
    2 * earth_radius * sin(arc / (2 * earth_radius))
}

# The coordinates of an sfc of points, one row per point (NA for an empty
# one): X, Y and Z where the points have it, never M. With longitude and
# latitude, the points on the sphere instead (see sphere_points()). Also the
# function that turns a threshold into the units of these coordinates, and
# the unit of a plain threshold, for messages.
point_coordinates <- function(geometry) {
    # A layer of points alone has the class "sfc_POINT"; only another one
    # needs the type of each geometry, for the message.
    if (!inherits(geometry, "sfc_POINT")) {
        types <- as.character(sf::st_geometry_type(geometry, by_geometry = TRUE))
        if (!all(types == "POINT")) {
            others <- unique(types[types != "POINT"])
            stop("'x' must hold POINT geometries; it has ", paste(others, collapse = ", "),
                 ": take a point per feature first, with sf::st_centroid() or sf::st_point_on_surface()",
                 call. = FALSE)
        }
    }
    n <- length(geometry)
    # No point holds more values than the layer has axes (X, Y and the Z
    # and M whose ranges it keeps).
    width <- 2L + !is.null(attr(geometry, "z_range")) + !is.null(attr(geometry, "m_range"))
    if (n > 0L && length(unlist(geometry, use.names = FALSE)) == n * width) {
        # Every point holds as many values, an empty one as many NAs: all
        # at once.
        xyz <- sf::st_coordinates(geometry)
        axes <- intersect(c("X", "Y", "Z"), colnames(xyz))
        coords <- xyz[, axes, drop = FALSE]
        dimnames(coords) <- NULL
    } else {
        # Empty points (stored as NA, with fewer values than the others) and
        # points without an X; sf's own test of emptiness refuses M values.
        empty <- is.na(vapply(geometry, function(p) if (length(p)) p[[1L]] else NA_real_, 0))
        xyz <- sf::st_coordinates(geometry[!empty])
        axes <- intersect(c("X", "Y", "Z"), colnames(xyz))
        if (length(axes) < 2L) axes <- c("X", "Y")  # no point that is not empty
        coords <- matrix(NA_real_, n, length(axes))
        if (any(!empty)) coords[!empty, ] <- xyz[, axes]
    }
    if (isTRUE(sf::st_is_longlat(geometry))) {
        return(list(coords = sphere_points(coords[, 1:2, drop = FALSE]), threshold = chord_threshold,
                    unit = "m (on longitude and latitude a plain threshold is in metres along the sphere)",
                    sphere = TRUE))
    }
    unit <- sf::st_crs(geometry)$ud_unit
    list(coords = coords, threshold = function(threshold) {
        if (!inherits(threshold, "units")) return(check_threshold(threshold))
        if (!inherits(unit, "units")) {
            stop("'threshold' has units but the coordinate reference system of 'x' has none: ",
                 "give a plain number", call. = FALSE)
        }
        check_threshold(in_units(threshold, unit))
    }, unit = if (inherits(unit, "units")) units::deparse_unit(unit), sphere = FALSE)
}

# The points whose coordinates are all finite, as their sorted indices;
# warns of the others.
finite_points <- function(coords) {
    finite <- which(rowSums(!is.finite(coords)) == 0)
    missing <- nrow(coords) - length(finite)
    if (missing > 0) {
        warning(sprintf(paste0("%d of the %d points have a missing or infinite coordinate: they have no ",
                               "neighbours; drop them before computing the weights and testing"),
                        missing, nrow(coords)), call. = FALSE)
    }
    finite
}

# ---- W of the coordinates -----------------------------------------------

# Warns when W, dense or sparse, has no link although it has two points or
# more: most often a threshold in other units than the coordinates'. Of a
# dense W the first columns, about 2^16 entries (512 kB), are read first,
# where a W with links seldom fails to show one, and only then the largest
# entry of all, which takes a pass over W without a temporary. A NaN entry
# is a link too: the weight of two points so close that it overflows. A
# sparse W stores its links alone.
warn_no_neighbours <- function(W, described) {
    n <- ncol(W)
    if (n < 2L) return(invisible(W))
    any_link <- function(v) anyNA(v) || max(v) > 0
    linked <- if (is.matrix(W)) {
        any_link(W[, seq_len(min(n, max(1L, 2^16 %/% n)))]) || any_link(W)
    } else {
        length(W@x) > 0L
    }
    if (!linked) {
        warning("no point has a neighbour within the threshold of ", described, ": every weight is zero",
                call. = FALSE)
    }
    invisible(W)
}

# The routine, and the ids as both dimnames. Set on the value of .Call
# itself, the dimnames do not make R copy W. `described` is the threshold as
# the warning that no point has a neighbour names it. With sparse = TRUE
# the same W as a "dgCMatrix", from calls of the routine on windows of space
# (weights-sparse-*.R), told which points have finite coordinates; `sphere`
# says the coordinates are points on the sphere.
build_weights <- function(coords, threshold, ids, described, sparse, sphere = FALSE) {
    check_flag(sparse, "sparse")
    n <- nrow(coords)
    if (!sparse && n > 65535) {
        bytes <- 8 * as.numeric(n)^2
        stop(sprintf(paste0("the dense W of %d points would need 8 n^2 = %.4g bytes (%.1f GB), and a ",
                            "dense W holds at most 65535 points: use sparse = TRUE"),
                     n, bytes, bytes / 1e9), call. = FALSE)
    }
    if (sparse) {
        # The finite points go down as an argument alone, so that they are
        # dropped once the calls are planned.
        W <- build_sparse_weights(coords, threshold, ids, sphere, finite_points(coords))
        return(warn_no_neighbours(W, described))
    }
    finite_points(coords)
    W <- .Call(`_quorvex_rcpp_spatial_weights`, coords, threshold)
    warn_no_neighbours(W, described)
    if (!is.null(ids)) dimnames(W) <- list(ids, ids)
    W
}

# ---- One method per kind of input ---------------------------------------

spatial_weights <- function(x, threshold, sparse = FALSE) UseMethod("spatial_weights")

spatial_weights.numeric <- function(x, threshold, sparse = FALSE) {
    ids <- point_ids(names(x), length(x))
    build_weights(matrix(as.vector(x), ncol = 1L), plain_threshold(threshold), ids,
                  threshold_text(threshold), sparse)
}

spatial_weights.default <- function(x, threshold, sparse = FALSE) {
    # A numeric vector with a class of its own, a time series say, is still
    # the points of one axis; a length with units is not a plain coordinate.
    if (is.numeric(x) && is.null(dim(x)) && !inherits(x, "units")) {
        return(spatial_weights.numeric(x, threshold, sparse))
    }
    stop("'x' must be a numeric matrix or vector, a data frame of numeric columns, ",
         "or an sf or sfc object of points; it is of class \"", class(x)[1L], "\"", call. = FALSE)
}

spatial_weights.matrix <- function(x, threshold, sparse = FALSE) {
    if (!is.numeric(x)) {
        stop("'x' must be a numeric matrix; it is a ", typeof(x), " matrix", call. = FALSE)
    }
    build_weights(x, plain_threshold(threshold), point_ids(rownames(x), nrow(x)),
                  threshold_text(threshold), sparse)
}

# An array of more than two dimensions is no set of points, as the routine
# itself says; one of a single dimension is a vector.
spatial_weights.array <- function(x, threshold, sparse = FALSE) {
    if (length(dim(x)) > 2L) {
        stop("'x' must be a numeric matrix; it is an array of ", length(dim(x)), " dimensions", call. = FALSE)
    }
    if (is.numeric(x)) return(spatial_weights.numeric(x, threshold, sparse))
    spatial_weights.default(x, threshold, sparse)
}

spatial_weights.data.frame <- function(x, threshold, sparse = FALSE) {
    numeric <- vapply(x, is.numeric, NA)
    if (!all(numeric)) {
        stop("'x' must have numeric columns only; not numeric: ",
             paste(names(x)[!numeric], collapse = ", "), call. = FALSE)
    }
    build_weights(as.matrix(x), plain_threshold(threshold), point_ids(row_names(x), nrow(x)),
                  threshold_text(threshold), sparse)
}

spatial_weights.sf <- function(x, threshold, sparse = FALSE) {
    geometry <- sf::st_geometry(x)
    points <- point_coordinates(geometry)
    build_weights(points$coords, points$threshold(threshold), point_ids(row_names(x), nrow(x)),
                  threshold_text(threshold, points$unit), sparse, points$sphere)
}

spatial_weights.sfc <- function(x, threshold, sparse = FALSE) {
    points <- point_coordinates(x)
    build_weights(points$coords, points$threshold(threshold), point_ids(names(x), length(x)),
                  threshold_text(threshold, points$unit), sparse, points$sphere)
}
