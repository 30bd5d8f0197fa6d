\name{spatial_weights}
\alias{spatial_weights}
\alias{spatial_weights.default}
\alias{spatial_weights.matrix}
\alias{spatial_weights.numeric}
\alias{spatial_weights.array}
\alias{spatial_weights.data.frame}
\alias{spatial_weights.sf}
\alias{spatial_weights.sfc}
\title{Spatial weights of points in a matrix, a data frame or an sf layer}
\description{
  The row-standardised inverse-distance weights of a set of points, as
  \code{\link{rcpp_spatial_weights}} computes them, from the points as they
  come: a coordinate matrix, a vector of positions on a line, a data frame
  of coordinates, or an \pkg{sf} layer of points, projected or in longitude
  and latitude. The points' names become the row and column names of the
  matrix, and the threshold may carry units. With \code{sparse = TRUE} the
  same matrix comes as a sparse \code{"dgCMatrix"} of the \pkg{Matrix}
  package, for any number of points. With \code{group} the points of
  several samples (tissue sections, regions, years) give one W in which no
  two points of different samples are neighbours.
}
\usage{
spatial_weights(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)

\method{spatial_weights}{matrix}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{numeric}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{array}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{data.frame}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{sf}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{sfc}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{default}(x, threshold, sparse = FALSE, coords = NULL, group = NULL,
    parts = NULL, resume = FALSE, overwrite = FALSE)
}
\arguments{
  \item{x}{the points: a numeric (or integer) matrix with one point per row
    and one coordinate per column; a numeric vector, one position per point
    on a line (a vector with a class of its own, such as a time series,
    included, but not a length with units); a data frame whose columns are
    all numeric, one coordinate each (a matrix column one a column); or an
    \pkg{sf} or \code{sfc} object of \code{POINT} geometries.}
  \item{threshold}{the largest distance at which two points are still
    neighbours: one number, in the units of the coordinates (metres for
    longitude and latitude), or a length with units (a \pkg{units} object,
    such as \code{units::set_units(5, km)} or a distance from
    \code{sf::st_distance()}), converted to the coordinates' units.}
  \item{sparse}{\code{FALSE} for a dense base R matrix, \code{TRUE} for the
    same weights as a \code{"dgCMatrix"} that stores only the links.}
  \item{coords}{for a data frame only: its coordinate columns, by name or
    number, as \code{sf::st_as_sf()} takes them (the other columns may then
    be of any kind); \code{NULL} for all its columns.}
  \item{group}{\code{NULL}, or the sample of each point: a factor, a
    character or an integer vector with a value per point, or, for a data
    frame or an \pkg{sf} layer, the name of its column that holds them
    (that column is then no coordinate). No link joins two points of
    different groups.}
  \item{parts}{\code{NULL}, or W built in parts, as files in a folder:
    \code{TRUE} for a new folder in the session's temporary directory, or
    the path of a folder, which every worker of the future plan must
    reach. The result is then the manifest of the parts, a
    \code{"weights_parts"} object; see \code{\link{weights_parts}}.}
  \item{resume}{with \code{parts}, \code{TRUE} to finish a build of the
    same points and threshold that stopped: the whole parts in the folder
    are kept and only the others are built.}
  \item{overwrite}{with \code{parts}, \code{TRUE} to replace the parts that
    the folder holds; without it (or \code{resume}) such a folder is
    refused.}
}
\details{
  Two distinct points are neighbours when their distance is positive and at
  most \code{threshold}; a neighbour weighs the reciprocal of the distance,
  and each row with neighbours is divided by its sum. Every rule of
  \code{\link{rcpp_spatial_weights}} holds: duplicates are not neighbours, a
  point without neighbours keeps a row of zeros, \code{Inf} links every pair
  at a positive finite distance, and a threshold of zero or below links
  nothing.

  \strong{Coordinates.} A matrix is used as it is, a vector as a matrix of
  one column (a one-dimensional array too) and a data frame as its columns,
  as \code{as.matrix()} gives them: a numeric matrix column gives its
  columns, as it gives its columns as variables in \code{\link{moran_test}}
  and \code{\link{geary_test}}. An array of more than two dimensions is
  refused, as the routine refuses it. With \code{coords} a data frame gives
  those columns alone, in that order. Without it every column is a
  coordinate, and one that looks like an identifier (named \code{id},
  \code{ID}, \code{fid}, \code{site_id} and the like, or holding
  \code{1..n}) is warned of, naming \code{coords}. An \pkg{sp} object (a
  \code{Spatial*} class) is refused with the advice to make it an \pkg{sf}
  object first, with \code{sf::st_as_sf()}. Every function of quorvex that
  takes points (\code{\link{nearest_distances}}, \code{\link{correlogram}},
  \code{\link{cluster_map}}) reads them by these rules, with the same
  messages. Of \pkg{sf} points the X and Y
  coordinates are used, and Z where the points have it; M values never. A
  plain matrix, vector or data frame is never taken for longitude and
  latitude: its distances are Euclidean in whatever units it holds.

  \strong{Longitude and latitude.} For an \pkg{sf} or \code{sfc} object
  with a geographic coordinate reference system the neighbours of a point
  are the points within \code{threshold} along the surface of the sphere of
  radius 6371008.8 m (the mean Earth radius that \pkg{sf} uses through
  \pkg{s2}). The threshold is then in metres, or any length with units. The
  points are placed on that sphere in Earth-centred coordinates in metres,
  and the threshold becomes the chord of its arc (from half the
  circumference on, every pair is linked), so that the neighbours are
  exactly those of the surface distance. One place gives one point however
  it is written (longitude 0 or 360, 180 or -180, a pole at any longitude),
  to the bit, so that its writings are duplicates, never neighbours. A neighbour weighs the reciprocal
  of the chord, which is within 0.1 \% of the surface distance up to about
  990 km apart (within 1 \% up to 3100 km). Heights (Z) are left out.

  \strong{Units.} A threshold with units is converted to the units of the
  coordinate reference system of an \pkg{sf} or \code{sfc} object, so a
  threshold in km works on coordinates in metres or in feet. Plain
  coordinates have no units, so a threshold with units is an error there.

  \strong{Names.} The points' names become both the row and the column
  names of the result: the row names of a matrix, a data frame or an
  \pkg{sf} object, unless they are just \code{1..n} (as numbers or as the
  strings \code{"1"} to \code{"n"}); the names of a vector or of an
  \code{sfc}. \code{W["a", "b"]} is then the weight of point \code{"b"}
  among the neighbours of point \code{"a"}. Setting them does not copy the
  matrix.

  \strong{No neighbours.} When no point has a neighbour (two points or
  more, every weight zero), \code{spatial_weights()} warns, naming the
  threshold with its unit: most often it is in other units than the
  coordinates, a plain number meant as degrees on longitude and latitude
  (where it is in metres) say. The check reads the first columns of
  \code{W}, and all of it only when they hold no link, without a copy: a
  small share of the time that building \code{W} takes
  (\file{bench/parts.md}).

  \strong{A threshold that reaches everything.} When a finite threshold is
  at least the diagonal of the box that holds ten points or more, every
  point is a neighbour of every other, and \code{spatial_weights()} warns:
  most often the threshold is in other units than the coordinates. Plain
  coordinates of two axes within [-180, 360] x [-90, 90] that look like
  longitude and latitude, with a threshold twice their extent or more,
  get a warning that says so: a plain matrix or data frame is measured in
  degrees, and the distances along the Earth need an \pkg{sf} object with
  a geographic coordinate reference system. \code{Inf} links every pair
  on purpose and is not warned of.

  \strong{Missing coordinates.} A point with an \code{NA}, \code{NaN} or
  infinite coordinate, and an empty point, has no neighbours and is
  nobody's neighbour. \code{spatial_weights()} warns once with the number of
  such points: their values would still count in the mean and variance of
  \code{\link{moran_test}} and the other tests, so drop them (from the
  points and from the variables) before computing the weights.

  \strong{Dense or sparse.} The dense W takes \eqn{8 n^2}{8 n^2} bytes
  whatever the threshold (200 MB at n = 5000, 3.2 GB at 20000) and holds at
  most 65535 points. With \code{sparse = TRUE} the memory follows the links
  instead, about 12 bytes each (360 MB for a million points with 30
  neighbours each), and the number of points has no limit but that of the
  links: a \code{"dgCMatrix"} holds fewer than \eqn{2^{31}}{2^31}. The values
  are the dense ones to the bit: \code{as.matrix(spatial_weights(x, t,
  sparse = TRUE))} is \code{identical()} to \code{spatial_weights(x, t)},
  and no zero is stored. The matrix is made by calls of the same routine on
  tiles of nearby points, each with the points around it within the
  threshold, keeping each tile's own rows; as only the cells of space that
  hold points are visited, the time follows the number of points and links,
  clustered or not. A long call shows a progress bar (\pkg{cli}) in an
  interactive session and stops
  at once on an interrupt, keeping nothing. Under a \pkg{future} plan with
  more than one worker set by the user (\code{future::plan(multisession)}),
  each worker builds the columns of W of a part of space, from the
  coordinates of that part alone (a worker on the session's machine leaves
  its columns in a file in the session's temporary directory, which the
  join reads and removes), and the session joins them: the result is
  the same to the bit whatever the plan and the number of workers, and a few
  thousand points are built in the session alone, where the plan would cost
  more than it saves. Each worker needs quorvex installed, and the package
  \pkg{future.apply} must be installed. Every function of quorvex
  that takes a W takes the sparse one.

  A dense W of more than 1 GB whose sparse copy would take a tenth of that
  or less (its links estimated from 64 columns) brings a message, once a
  session, with both sizes and \code{sparse = TRUE}.

  \strong{Groups.} Several samples at once, such as the tissue sections of
  a spatial omics study, each imaged in its own coordinates (often in the
  same range), or regions or years in GIS work, must not link a point of
  one sample to a point of another that happens to lie at the same place.
  With \code{group}, W holds each group's weights as a block and zeros
  between groups: the rows and columns of a group's points, taken
  together, are \code{identical()} to \code{spatial_weights()} of that
  group's points alone, dense or sparse, in the plane and on the sphere.
  W keeps the order and the names of the points as given, whatever the
  order of the groups. Each group's W is made on its own points (a
  sparse one from each group's sparse W, without a dense matrix), so that
  the work is that of the groups, never of the pairs across them. A group
  of one point is a point without neighbours. A group must be given for
  every point: a missing one is an error that names the first such
  points (of class \code{"quorvex_error_points"}, as a point without a
  group cannot be placed among the others). The warnings (points without
  neighbours, missing coordinates, a threshold that reaches everything)
  are those of all the points, given once. \code{\link{weights_summary}}
  counts the points, links and islands of each group, and
  \code{\link{moran_test}} and \code{\link{geary_test}} with the same
  \code{group} test each group alone, a row each.

  Choose the sparse W when fewer than about a twelfth of the pairs are
  linked, or past a few thousand points; the dense one when the threshold
  links most pairs (the sparse form then needs 1.5 times the memory) or
  when the matrix goes to code that wants a base matrix.
}
\value{
  The \eqn{n \times n}{n x n} double matrix of weights (a \code{"dgCMatrix"}
  with \code{sparse = TRUE}), in which
  the entry \code{W[i, j]} is the weight of point \code{j} among the
  neighbours of point \code{i}, with the points' names as its dimnames
  when they have names.
}
\section{Errors and warnings}{
  Each error is a condition of the package without a call: of class
  \code{"quorvex_error_points"} for the points,
  \code{"quorvex_error_argument"} for the threshold, \code{sparse},
  \code{coords} and \code{group}, and \code{"quorvex_error_size"} for a dense W too large;
  each also has the classes \code{"quorvex_error"}, \code{"error"} and
  \code{"condition"}. The message names the argument and what it must be.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{x} of another class \tab \verb{'x' must be a numeric matrix or vector, a data frame of numeric columns, or an sf or sfc object of points; it is of class "\%s"} \cr
    a matrix that is not numeric \tab \verb{'x' must be a numeric matrix; it is a \%s matrix} \cr
    an array of more than two dimensions \tab \verb{'x' must be a numeric matrix; it is an array of \%d dimensions} \cr
    a data frame with other columns \tab \verb{'x' must have numeric columns only; not numeric: \%s} \cr
    an \pkg{sp} object \tab \verb{'x' is an sp object of class "\%s": make it an sf object first, with sf::st_as_sf(x)} \cr
    \code{coords} not columns of \code{x} \tab \verb{'coords' must name distinct columns of 'x', by name or number; its columns are \%s} \cr
    \code{coords} for another class than a data frame \tab \verb{'coords' chooses the columns of a data frame, but 'x' is of class "\%s"} \cr
    geometries other than points \tab \verb{'x' must hold POINT geometries; it has \%s: take a point per feature first, with sf::st_centroid() or sf::st_point_on_surface()} \cr
    \code{threshold} not one number (\code{NA}, a string, a factor, a logical, a vector, \code{NULL}) \tab \verb{'threshold' must be one number, or a length with units; it is \%s} \cr
    a threshold with units on plain coordinates \tab \verb{'threshold' has units but the coordinates of 'x' have none: give a plain number in the coordinates' units} \cr
    a threshold with units, coordinates without a unit \tab \verb{'threshold' has units but the coordinate reference system of 'x' has none: give a plain number} \cr
    a threshold whose units are not a length \tab \verb{'threshold' must be a length: \%s} \cr
    \code{sparse} not \code{TRUE} or \code{FALSE} \tab \verb{'sparse' must be TRUE or FALSE} \cr
    more than 65535 points for a dense W (more than \eqn{2^{32} - 1}{2^32 - 1} entries) \tab \verb{the dense W of \%d points would need 8 n^2 = \%g bytes (\%.1f GB) and would hold n^2 = \%g entries, more than the 2^32 - 1 that a dense W can hold (65535 points): use sparse = TRUE} \cr
    \code{group} of another kind \tab \verb{'group' must be a factor, a character or an integer vector with a value per point, or the name of a column of 'x'; it is of class "\%s"} \cr
    \code{group} of another length \tab \verb{'group' must have a value per point: it has \%d values for the \%d points of 'x'} \cr
    \code{group} naming no column \tab \verb{'group' must be a value per point or the name of a column of 'x'; it names none of its columns, \%s} \cr
    \code{group} naming a column of \code{coords} \tab \verb{'group' names the column \%s of 'x', which 'coords' takes as a coordinate} \cr
    \code{group} missing for some points (class \code{"quorvex_error_points"}) \tab \verb{'group' is NA for \%d of the \%d points (the points \%s): every point must belong to a group, or its links could not be told apart; give those points a group or drop them} \cr
    more links than a sparse matrix holds \tab \verb{the sparse W of these \%d points would hold \%.0f links, more than a sparse matrix can hold (2^31 - 1): choose a smaller threshold}
  }
  The dense W's errors come before anything is allocated; the sparse W's,
  when the links may be too many, after they are counted and before they
  are kept. A result that does not fit in memory raises the conditions of
  \code{\link{rcpp_spatial_weights}}.

  The warnings of points without neighbours (missing coordinates, no link
  at all) are of class \code{"quorvex_warning_neighbours"}; that of a
  column taken for a coordinate that looks like an identifier of class
  \code{"quorvex_warning_points"}, and those of a threshold that reaches
  everything of class \code{"quorvex_warning_argument"}.
}
\seealso{
  \code{\link{rcpp_spatial_weights}} for the matrix routine itself;
  \code{\link{as_listw}} to go on in \pkg{spdep} and \pkg{spatialreg};
  \code{\link{moran_test}} for Moran's I test on the result;
  \code{\link{weights_parts}} for W in parts.
}
\examples{
# Points with names: the weights can be read by name.
sites <- data.frame(x = c(0, 3, 0, 6), y = c(0, 4, 4, 8),
                    row.names = c("mill", "ford", "bridge", "church"))
W <- spatial_weights(sites, 5)
W
W["ford", "bridge"]

# Positions on a line.
spatial_weights(c(a = 0, b = 1.5, c = 4), 2)

# The same weights as a sparse matrix, for as many points as there are:
# 20000 points, about 30 neighbours each.
pts <- matrix(runif(40000), ncol = 2)
S <- spatial_weights(pts, sqrt(30 / (pi * 20000)), sparse = TRUE)
mean(diff(S@p))
moran_test(pts[, 1] + rnorm(20000), S)

# Two tissue sections imaged in the same range of coordinates: without
# the groups, cells of one section are taken for neighbours of the other's.
set.seed(3)
cells <- data.frame(x = runif(200, 0, 100), y = runif(200, 0, 100),
                    section = rep(c("A", "B"), each = 100))
W_mixed <- spatial_weights(cells[c("x", "y")], 15)
W <- spatial_weights(cells, 15, group = "section")
sum(W_mixed[1:100, 101:200] > 0)  # links across the sections
sum(W[1:100, 101:200] > 0)        # none
identical(W[1:100, 1:100], spatial_weights(cells[1:100, c("x", "y")], 15))
weights_summary(W, group = cells$section)

# Earthquakes off Fiji as an sf layer in longitude and latitude: neighbours
# within 100 km along the Earth's surface.
if (requireNamespace("sf", quietly = TRUE)) {
    quakes_sf <- sf::st_as_sf(quakes, coords = c("long", "lat"), crs = 4326)
    W <- spatial_weights(quakes_sf, units::set_units(100, km))
    summary(rowSums(W > 0))
    moran_test(quakes$mag, W)
}
}
\keyword{spatial}
