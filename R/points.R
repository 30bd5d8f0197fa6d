# The one reader of points. Every function that takes points (the weights,
# the distances to the nearest neighbours, the correlogram, the cluster map)
# reads them through as_points(), which has a small method per kind of
# input, so that all of them take the same inputs by the same rules and say
# what is wrong in the same words.
#
# Glossary:
#   read points  what as_points() returns, a list of class "quorvex_points":
#                coords     the coordinates that the routine and the search
#                           measure, one row per point (Earth-centred metres
#                           on the sphere);
#                given      the coordinates as given (longitude and latitude
#                           on the sphere), for drawing;
#                axes       the names of given's columns, or NULL;
#                ids        the points' names, or NULL;
#                sphere     whether coords are points on the sphere;
#                threshold  the function that turns a user's threshold into
#                           a plain number in the units of coords;
#                unit       the unit of a distance in coords, a units object
#                           of 1 unit, or NULL for plain numbers;
#                unit_text  the unit of a plain threshold, for messages, or
#                           NULL.
#   name         the argument that held the points, for the messages ("x",
#                or "points" where a function takes the points so); the
#                read points keep it.
#   coords       the coordinate columns of a data frame, by name or number,
#                as sf::st_as_sf() takes them; NULL for all its columns. The
#                generic refuses it for any other input, so only the data
#                frame's method reads it.
#   group        the sample (tissue section, region, year) that each point
#                belongs to; points of different groups are never
#                neighbours. As checked (check_group()), a factor of the
#                groups that hold points, in the order of its levels.

as_points <- function(x, name = "x", coords = NULL) {
    if (!is.null(coords) && (!is.data.frame(x) || inherits(x, "sf"))) {
        stopf("'coords' chooses the columns of a data frame, but '%s' is of class \"%s\"", name, class(x)[1L])
    }
    UseMethod("as_points")
}

as_points.quorvex_points <- function(x, name = "x", coords = NULL) x

as_points.matrix <- function(x, name = "x", coords = NULL) {
    if (!is.numeric(x)) stopf("'%s' must be a numeric matrix; it is a %s matrix", name, typeof(x), class = "points")
    read_points(x, point_ids(rownames(x), nrow(x)), name, axes = colnames(x))
}

as_points.numeric <- function(x, name = "x", coords = NULL) {
    read_points(matrix(as.vector(x), ncol = 1L), point_ids(names(x), length(x)), name)
}

# An array of more than two dimensions is no set of points, as the routine
# itself says; one of a single dimension is a vector.
as_points.array <- function(x, name = "x", coords = NULL) {
    if (length(dim(x)) > 2L) {
        stopf("'%s' must be a numeric matrix; it is an array of %d dimensions", name, length(dim(x)),
              class = "points")
    }
    if (is.numeric(x)) return(as_points.numeric(x, name))
    as_points.default(x, name)
}

# The columns of a data frame, or those that `coords` names, are its axes,
# as as.matrix() gives them (a matrix column gives its columns). Where the
# columns are not named, one that looks like an identifier is warned of.
as_points.data.frame <- function(x, name = "x", coords = NULL) {
    if (!is.null(coords)) x <- x[coordinate_columns(x, coords, name)]
    numeric <- vapply(x, is.numeric, NA)
    if (!all(numeric)) {
        stopf("'%s' must have numeric columns only; not numeric: %s", name, name_list(names(x)[!numeric]),
              class = "points")
    }
    if (is.null(coords)) warn_identifiers(x, name)
    coords <- as.matrix(x)
    read_points(coords, point_ids(row_names(x), nrow(x)), name, axes = colnames(coords))
}

as_points.sf <- function(x, name = "x", coords = NULL) {
    points <- as_points.sfc(sf::st_geometry(x), name)
    points$ids <- point_ids(row_names(x), nrow(x))
    points
}

# The coordinates of an sfc of points, one row per point (NA for an empty
# one): X, Y and Z where the points have it, never M. With longitude and
# latitude, the points on the sphere (see sphere_points()), whose
# thresholds are lengths along it; otherwise a threshold with units is
# converted to the unit of the coordinate reference system.
as_points.sfc <- function(x, name = "x", coords = NULL) {
    if (!point_geometries(x)) {
        types <- as.character(sf::st_geometry_type(x, by_geometry = TRUE))
        stopf(paste0("'%s' must hold POINT geometries; it has %s: take a point per feature first, ",
                     "with sf::st_centroid() or sf::st_point_on_surface()"),
              name, name_list(unique(types[types != "POINT"])), class = "points")
    }
    coords <- sfc_coordinates(x)
    ids <- point_ids(names(x), length(x))
    if (isTRUE(sf::st_is_longlat(x))) {
        return(read_points(sphere_points(coords[, 1:2, drop = FALSE]), ids, name, given = coords,
                           sphere = TRUE, threshold = chord_threshold, unit = units::as_units(1, "m"),
                           unit_text = "m (on longitude and latitude a plain threshold is in metres along the sphere)"))
    }
    unit <- sf::st_crs(x)$ud_unit
    if (!inherits(unit, "units")) unit <- NULL
    read_points(coords, ids, name, unit = unit, unit_text = if (!is.null(unit)) units::deparse_unit(unit),
                threshold = function(threshold) {
        if (!inherits(threshold, "units")) return(check_threshold(threshold))
        if (is.null(unit)) {
            stopf(paste0("'threshold' has units but the coordinate reference system of '%s' has none: ",
                         "give a plain number"), name)
        }
        check_threshold(in_units(threshold, unit))
    })
}

# Anything else: a numeric vector with a class of its own (a time series,
# say) is still the points of one axis; a length with units is not a plain
# coordinate.
as_points.default <- function(x, name = "x", coords = NULL) {
    if (is.numeric(x) && is.null(dim(x)) && !inherits(x, "units")) return(as_points.numeric(x, name))
    stopf(paste0("'%s' must be a numeric matrix or vector, a data frame of numeric columns, ",
                 "or an sf or sfc object of points; it is of class \"%s\""), name, class(x)[1L], class = "points")
}

# The Spatial* classes of the sp package, which sf has replaced.
as_points.Spatial <- function(x, name = "x", coords = NULL) {
    stopf("'%s' is an sp object of class \"%s\": make it an sf object first, with sf::st_as_sf(%s)",
          name, class(x)[1L], name, class = "points")
}

# ---- The parts of read points -------------------------------------------

# Read points of plain coordinates unless told otherwise.
read_points <- function(coords, ids, name, given = coords, axes = NULL, sphere = FALSE,
                        threshold = function(threshold) plain_threshold(threshold, name),
                        unit = NULL, unit_text = NULL) {
    structure(list(coords = coords, given = given, axes = axes, ids = ids, sphere = sphere,
                   threshold = threshold, unit = unit, unit_text = unit_text, name = name),
              class = "quorvex_points")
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

# The points with a missing or infinite coordinate, which have no
# neighbours, as a logical vector; said in a warning that ends with
# `consequence`.
unplaced_points <- function(coords, consequence) {
    unplaced <- unplaced_rows(coords)
    if (any(unplaced)) {
        warnf("%d of the %d points have a missing or infinite coordinate: %s", sum(unplaced), nrow(coords),
              consequence, class = "neighbours")
    }
    unplaced
}

# ---- Rows a block at a time ------------------------------------------------

# The checks that look at every point go through the coordinates a block of
# rows at a time (`block` rows), so that what they make besides their
# result is of a block's length, never of the points'.
row_block <- 65536L

# The first row of each block of n rows.
block_starts <- function(n, block) if (n > 0L) seq.int(1L, n, by = block) else integer(0)

# The rows of `coords` with a missing or infinite coordinate, as a logical
# vector named by the rows' names.
unplaced_rows <- function(coords, block = row_block) {
    n <- nrow(coords)
    unplaced <- logical(n)
    for (from in block_starts(n, block)) {
        i <- from:min(n, from + block - 1L)
        unplaced[i] <- rowSums(!is.finite(coords[i, , drop = FALSE])) > 0
    }
    if (!is.null(rownames(coords))) names(unplaced) <- rownames(coords)
    unplaced
}

# The smallest and largest value of each column of M (`low`, `high`) and
# the number of rows they are taken over (`count`): the rows whose
# coordinates are all finite, or all rows where `finite_only` is FALSE.
# Columns over no rows are Inf and -Inf.
column_extent <- function(M, finite_only = TRUE, block = row_block) {
    n <- nrow(M)
    low <- rep(Inf, ncol(M))
    high <- rep(-Inf, ncol(M))
    count <- 0L
    for (from in block_starts(n, block)) {
        B <- M[from:min(n, from + block - 1L), , drop = FALSE]
        if (finite_only) B <- B[rowSums(!is.finite(B)) == 0, , drop = FALSE]
        if (nrow(B) == 0L) next
        count <- count + nrow(B)
        low <- pmin(low, apply(B, 2L, min))
        high <- pmax(high, apply(B, 2L, max))
    }
    list(low = low, high = high, count = count)
}

# ---- Coordinate columns of a data frame ----------------------------------

# The columns that `coords` names, by name or number, as indices.
coordinate_columns <- function(x, coords, name) {
    columns <- if (is.character(coords)) {
        match(coords, names(x))
    } else if (is.numeric(coords) && all(is.finite(coords) & coords == round(coords))) {
        ifelse(coords >= 1 & coords <= length(x), coords, NA)
    }
    if (length(coords) == 0L || is.null(columns) || anyNA(columns) || anyDuplicated(columns)) {
        stopf(paste0("'coords' must name distinct columns of '%s', by name or number; ",
                     "its columns are %s"), name, name_list(names(x)))
    }
    columns
}

# Names that identifiers go by, and a column that holds 1..n (n of at least
# 3) is one too.
identifier_names <- "^(id|ids|fid|gid|uid|objectid|identifier|index|idx|key|row|rowid|.+[._]id|id[._].+)$"

warn_identifiers <- function(x, name) {
    n <- nrow(x)
    looks <- vapply(seq_along(x), function(j) {
        column <- x[[j]]
        if (!is.numeric(column) || !is.null(dim(column))) return(FALSE)
        grepl(identifier_names, names(x)[j], ignore.case = TRUE) ||
            (n >= 3L && isTRUE(column[1L] == 1) && isTRUE(all(column == seq_len(n))))
    }, NA)
    if (any(looks)) {
        warnf(paste0("the column %s of '%s' looks like an identifier but is taken as a coordinate: ",
                     "give the coordinate columns alone, or name them with coords = in spatial_weights()"),
              name_list(names(x)[looks]), name, class = "points")
    }
}

# ---- Thresholds ----------------------------------------------------------

check_threshold <- function(threshold) {
    what <- if (is.null(threshold)) "NULL"
            else if (!is.numeric(threshold)) sprintf("of class \"%s\"", class(threshold)[1L])
            else if (length(threshold) != 1L) sprintf("of length %d", length(threshold))
            else if (is.na(threshold)) "NA"
    if (!is.null(what)) stopf("'threshold' must be one number, or a length with units; it is %s", what)
    as.vector(threshold, "double")
}

# A threshold for coordinates without units: one number.
plain_threshold <- function(threshold, name = "x") {
    if (inherits(threshold, "units")) {
        stopf(paste0("'threshold' has units but the coordinates of '%s' have none: give a plain number ",
                     "in the coordinates' units"), name)
    }
    check_threshold(threshold)
}

# A threshold as the user gave it, for messages: with its units, or with
# the unit of the coordinates where they have one.
threshold_text <- function(threshold, unit = NULL) {
    if (inherits(threshold, "units")) return(format(threshold))
    paste(c(format(threshold), unit), collapse = " ")
}

# A units threshold as a plain number in the given unit.
in_units <- function(threshold, unit) {
    converted <- tryCatch(units::set_units(threshold, units(unit), mode = "standard"), error = function(e) {
        stopf("'threshold' must be a length: %s", conditionMessage(e))
    })
    as.vector(unclass(converted)) / as.vector(unclass(unit))
}

# ---- Points on the sphere ------------------------------------------------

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

# A distance along the sphere (metres, or a length with units) as the chord
# of that arc: points within the chord are within the distance. From half
# the circumference on, every pair is.
chord_threshold <- function(threshold) {
    if (inherits(threshold, "units")) threshold <- in_units(threshold, units::as_units("m"))
    arc <- check_threshold(threshold)
    if (arc >= pi * earth_radius) return(Inf)
    2 * earth_radius * sin(arc / (2 * earth_radius))
}

# ---- Coordinates of sf geometries ----------------------------------------

# Whether every geometry of an sfc is a POINT. A layer of points alone has
# the class "sfc_POINT"; only another one needs the type of each geometry.
point_geometries <- function(geometry) {
    inherits(geometry, "sfc_POINT") ||
        all(as.character(sf::st_geometry_type(geometry, by_geometry = TRUE)) == "POINT")
}

# The coordinates of an sfc of points, one row per point, NA for an empty
# one: X and Y, and Z where the layer has it.
sfc_coordinates <- function(geometry) {
    n <- length(geometry)
    # No point holds more values than the layer has axes (X, Y and the Z
    # and M whose ranges it keeps).
    width <- 2L + !is.null(attr(geometry, "z_range")) + !is.null(attr(geometry, "m_range"))
    if (n > 0L && length(unlist(geometry, use.names = FALSE)) == n * width) {
        # Every point holds as many values, an empty one as many NAs: all
        # at once.
        xyz <- sf::st_coordinates(geometry)
        coords <- xyz[, intersect(c("X", "Y", "Z"), colnames(xyz)), drop = FALSE]
        dimnames(coords) <- NULL
        return(coords)
    }
    # Empty points (stored as NA, with fewer values than the others) and
    # points without an X; sf's own test of emptiness refuses M values.
    empty <- is.na(vapply(geometry, function(p) if (length(p)) p[[1L]] else NA_real_, 0))
    xyz <- sf::st_coordinates(geometry[!empty])
    axes <- intersect(c("X", "Y", "Z"), colnames(xyz))
    if (length(axes) < 2L) axes <- c("X", "Y")  # no point that is not empty
    coords <- matrix(NA_real_, n, length(axes))
    if (any(!empty)) coords[!empty, ] <- xyz[, axes]
    coords
}

# ---- Groups of points ----------------------------------------------------

# The column of a data frame or an sf layer that `group` names, taken out
# of x so that it is no coordinate: list(x, group). A `group` that is not
# one string naming a column, or an x that is no data frame, is left as it
# is, a value per point (a single point's group may be one string that is
# no column's name). With `coords` the coordinates are those columns alone,
# and the group must not be one of them.
group_column <- function(x, group, coords = NULL, name = "x") {
    if (!is.data.frame(x) || !is.character(group) || length(group) != 1L || is.na(group)) {
        return(list(x = x, group = group))
    }
    column <- match(group, names(x))
    if (is.na(column)) {
        if (nrow(x) == 1L) return(list(x = x, group = group))
        stopf("'group' must be a value per point or the name of a column of '%s'; it names none of its columns, %s",
              name, name_list(names(x)))
    }
    values <- x[[column]]
    if (inherits(x, "sf")) return(list(x = x, group = values))
    if (is.null(coords)) {
        x <- x[-column]
    } else if (column %in% coordinate_columns(x, coords, name)) {
        stopf("'group' names the column %s of '%s', which 'coords' takes as a coordinate", group, name)
    }
    list(x = x, group = values)
}

# The group of each of n points (`ids` their names, or NULL) as a factor of
# the groups that hold points: a factor keeps the order of its levels,
# strings and whole numbers are sorted. A point must belong to a group, so
# a missing one is an error about the points, naming the first of them.
# `columns`: whether the points' function takes a column's name instead.
check_group <- function(group, n, ids = NULL, name = "x", columns = TRUE) {
    kind <- is.factor(group) || is.character(group) ||
        (is.numeric(group) && all(group == round(group), na.rm = TRUE))
    if (!kind || (!is.null(dim(group)) && !is.factor(group)) || inherits(group, "units")) {
        stopf(paste0("'group' must be a factor, a character or an integer vector with a value per point%s; ",
                     "it is of class \"%s\""),
              if (columns) sprintf(", or the name of a column of '%s'", name) else "", class(group)[1L])
    }
    if (length(group) != n) {
        stopf("'group' must have a value per point: it has %d values for the %d points of '%s'",
              length(group), n, name)
    }
    missing <- which(is.na(group))
    if (length(missing)) {
        which <- if (is.null(ids)) missing else ids[missing]
        stopf(paste0("'group' is NA for %d of the %d points (%s %s): every point must belong to a group, ",
                     "or its links could not be told apart; give those points a group or drop them"),
              length(missing), n, if (length(missing) == 1L) "the point" else "the points",
              listed(which, 5L), class = "points")
    }
    if (is.factor(group)) droplevels(group) else factor(group)
}
