\name{cluster_map}
\alias{cluster_map}
\alias{plot.quorvex_cluster_map}
\alias{autoplot.quorvex_cluster_map}
\title{The cluster map of local Moran's I or Getis-Ord's Gi}
\description{
  The points, or the features of the \pkg{sf} layer they came from, in the
  colour of their cluster from \code{\link{local_moran}} or
  \code{\link{local_g}}, in the colours users know from GeoDa: High-High
  red, Low-Low blue, Low-High light blue, High-Low light red (Gi's High red
  and Low blue), not significant grey, the points without neighbours
  marked; with the count of each cluster in the legend.
}
\usage{
cluster_map(result, points, plot = TRUE, main = NULL, group = NULL)
\method{plot}{quorvex_cluster_map}(x, ...)
\method{autoplot}{quorvex_cluster_map}(object, ...)
}
\arguments{
  \item{result}{the result of \code{local_moran()} or \code{local_g()} for
    one variable: a data frame with a factor column \code{cluster}.}
  \item{points}{the points of the result, in its order, in any form that
    \code{\link{spatial_weights}} takes, read by the same rules (the first
    two axes are drawn, one axis against 0), or an \pkg{sf} layer of other
    features (polygons, say) whose points were tested, which are then
    filled.}
  \item{plot}{whether to draw; \code{FALSE} for the data alone.}
  \item{main}{a title.}
  \item{group}{the group of each point (a tissue section, a region, a
    year), a value per point or the name of a column of a data frame or
    \pkg{sf} layer of \code{points}: a panel for each group, its counts
    in its legend (a facet each in the \pkg{ggplot2} version).}
  \item{x, object}{a \code{"quorvex_cluster_map"}.}
  \item{...}{not used.}
}
\details{
  Points not significant are drawn first, the clusters over them, then the
  points without neighbours, as crosses (pixels of dark grey beyond
  \eqn{10^5}{1e5} points, so that a million take seconds). Longitude and
  latitude are drawn with the aspect of their mean latitude. The legend
  sits in the right margin, off the map. \code{autoplot()} (with
  \pkg{ggplot2} installed) gives the same as a \code{ggplot}, whose data
  are the map's rows, in their order, with all its columns: a column added
  to the map (say \code{m$depth <- ...}) is there to facet by, as in
  \code{autoplot(m) + ggplot2::facet_wrap(~depth)}.
}
\value{
  Invisibly, a data frame of class \code{"quorvex_cluster_map"} with the columns
  \code{x}, \code{y} and \code{cluster} (named after the rows of
  \code{result}), and \code{group} with \code{group}; for a layer of other features than points, the
  \pkg{sf} layer of their geometries with the column \code{cluster}.
  \code{autoplot()} returns a \code{ggplot}.
}
\section{Errors}{
  The points get the errors of those of \code{\link{spatial_weights}},
  named \code{'points'} (of class \code{"quorvex_error_points"}); and
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{result} not one variable's local test (class \code{"quorvex_error_argument"}) \tab \verb{'result' must be the result of local_moran() or local_g() for one variable, ...} \cr
    \code{points} of another length (class \code{"quorvex_error_points"}) \tab \verb{'result' has \%d rows but 'points' has \%d points} \cr
    \code{points} without coordinates (class \code{"quorvex_error_points"}) \tab \verb{'points' have no coordinates to draw}
  }
}
\seealso{
  \code{\link{local_moran}}, \code{\link{local_g}}; \code{\link{moran_plot}}.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
W <- spatial_weights(xy, 1)
set.seed(1)
res <- local_moran(quakes$depth, W, nsim = 499, p.adjust = "fdr")
cluster_map(res, xy)
}
\keyword{spatial}
\keyword{hplot}
