\name{nearest_distances}
\alias{nearest_distances}
\alias{min_threshold}
\title{Distances to the nearest neighbours, and the smallest threshold that leaves no point alone}
\description{
  \code{nearest_distances()} gives, for each point, the distances to its
  \code{k} nearest points at other places; \code{min_threshold()} the
  smallest threshold at which every point has a neighbour in
  \code{\link{spatial_weights}(x, threshold)}: the largest distance from a
  point to its nearest neighbour, the usual first choice of a threshold.
}
\usage{
nearest_distances(x, k = 1)
min_threshold(x)
}
\arguments{
  \item{x}{the points, in any form that \code{\link{spatial_weights}}
    takes: a numeric matrix or vector, a data frame of numeric columns, or
    an \pkg{sf} or \code{sfc} object of points, projected or in longitude
    and latitude.}
  \item{k}{the number of neighbours: a whole number of at least 1.}
}
\details{
  Distances are measured as \code{spatial_weights()} measures them:
  Euclidean in the coordinates, and along the sphere of radius 6371008.8 m
  for longitude and latitude (across the antimeridian too). A duplicate,
  at distance 0, is never a neighbour in \code{W}, so it is skipped: the
  neighbours are the points at other places, each counted (two points at
  one place are two neighbours at that distance). The search is a k-d tree
  of the \pkg{dbscan} package, on the distinct places of the points taken
  in an order that keeps nearby places close.

  \code{min_threshold()} is exact for the routine that builds \code{W}: the
  tree's distances may differ from the routine's in the last bits, so the
  points whose nearest neighbour is about as far as the largest are given to
  the routine at thresholds a double apart, and the result is the smallest
  double at which each has a neighbour. So \code{spatial_weights(x,
  min_threshold(x))} leaves no point without neighbours (but those that
  cannot have any), and the next smaller double leaves one. On longitude
  and latitude it is the smallest distance along the sphere whose chord
  reaches that of the routine.

  A point with a missing or infinite coordinate has no neighbours: its
  distances are \code{NA}, and \code{min_threshold()} leaves it out; both
  say so in a warning. So does \code{min_threshold()} for a point so far
  from all others that the distance overflows. These warnings are of class
  \code{"quorvex_warning_neighbours"}.
}
\value{
  \code{nearest_distances()}: for \code{k = 1} a vector with a distance per
  point, otherwise an n-by-\code{k} matrix, nearest first; \code{Inf} where
  a point has fewer than \code{k} neighbours at other places, \code{NA} for
  a point with a missing coordinate; named after the points (the row names
  of a matrix or data frame, the names of a vector). For an \pkg{sf} layer
  a \pkg{units} object, in metres on longitude and latitude and in the unit
  of the reference system otherwise.

  \code{min_threshold()}: one number, with the same units, that
  \code{spatial_weights()} takes as its threshold.
}
\section{Errors}{
  The points are read as \code{spatial_weights()} reads them, with its
  errors (of class \code{"quorvex_error_points"}); \code{k} is of class
  \code{"quorvex_error_argument"}, too few places of class
  \code{"quorvex_error_points"}.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{k} not a whole number of at least 1 \tab \verb{'k' must be a whole number of at least 1} \cr
    \code{x} not points \tab \verb{'x' must be a numeric matrix or vector, ...} (and the other errors of the points of \code{\link{spatial_weights}}) \cr
    fewer than two places (\code{min_threshold()}) \tab \verb{the points lie at fewer than two places: no threshold gives a point a neighbour, ...}
  }
}
\seealso{
  \code{\link{weights_summary}} for the neighbours that a threshold gives;
  \code{\link{correlogram}} for the statistics across thresholds.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
summary(nearest_distances(xy))
head(nearest_distances(xy, k = 3))
t <- min_threshold(xy)
t
weights_summary(spatial_weights(xy, t))
}
\keyword{spatial}
