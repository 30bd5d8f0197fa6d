\name{feature_map}
\alias{feature_map}
\alias{plot.quorvex_feature_map}
\alias{autoplot.quorvex_feature_map}
\title{The map of variables over the points}
\description{
  Each point in the colour of its value, on the perceptual scale viridis
  (dark blue for a variable's least value, yellow for its most, in even
  steps of lightness, readable in grey and by the colour blind): a panel
  for each variable (the top genes of a ranked table, say) and each group
  (tissue section), each variable on one scale in all its groups' panels.
}
\usage{
feature_map(x, points = NULL, group = NULL, variables = "columns", order = "value",
            plot = TRUE, main = NULL)
\method{plot}{quorvex_feature_map}(x, ...)
\method{autoplot}{quorvex_feature_map}(object, ...)
}
\arguments{
  \item{x}{the variables: a numeric vector, a numeric matrix or data frame,
    a matrix of the \pkg{Matrix} package (a few rows of a sparse matrix of
    genes by cells, with \code{variables = "rows"}), or a Seurat object or
    SingleCellExperiment, whose default layer is drawn, genes in rows
    (see \code{\link{feature_layer}}; subset it to the genes to draw, as
    \code{obj[top, ]}). At most 16 variables. For \code{plot()}, a
    \code{"quorvex_feature_map"}.}
  \item{points}{the points of \code{x}, in its order, in any form that
    \code{\link{spatial_weights}} takes (the first two axes are drawn, one
    axis against 0). For an omics object, by default its cells'
    coordinates, with its images (or samples) as the groups.}
  \item{group}{the group of each point, a value per point or the name of a
    column of a data frame or \pkg{sf} layer of \code{points}: a panel for
    each.}
  \item{variables}{\code{"columns"} (the default) or \code{"rows"}: whether
    the variables of a matrix are its columns or its rows.}
  \item{order}{the order in which the points are drawn: \code{"value"}
    (the default), the highest values last, so that where a gene is
    expressed shows over where it is not; or \code{"random"}, an even mix
    (the same every time: no random numbers are drawn), where the low values
    matter as much.}
  \item{plot}{whether to draw; \code{FALSE} for the data alone.}
  \item{main}{a title over the panels.}
  \item{object}{a \code{"quorvex_feature_map"}.}
  \item{...}{not used.}
}
\details{
  The panels are laid out variables by groups where there are several of
  both, otherwise as near to a square as they fit. The points are small
  round dots, drawn without a border (pixels beyond \eqn{10^5}{1e5}
  points a panel), so that \eqn{10^5}{1e5} cells stay readable: no grey
  wash, as the least values are dark blue rather than white or grey. A
  value that is NA is not drawn. A legend in the right margin gives five
  values of a variable's scale: beside each panel, or with groups beside
  the last of the variable's row of panels, which share its scale. Longitude and latitude are
  drawn with the aspect of their mean latitude.

  \code{autoplot()} (with \pkg{ggplot2} installed) gives the same as a
  \code{ggplot}, with facets by variable and group; with several variables
  the colour is each value's share of its variable's range (0 for its
  least, 1 for its most), as genes' scales differ.
}
\value{
  Invisibly, a data frame of class \code{"quorvex_feature_map"}, a row a
  point and variable: \code{x}, \code{y}, \code{variable} (a factor, in the
  order of \code{x}'s variables), \code{value}, and \code{group} with
  groups. \code{autoplot()} returns a \code{ggplot}.
}
\section{Errors}{
  The points get the errors of those of \code{\link{spatial_weights}},
  named \code{'points'}; the groups those of \code{spatial_weights(group =
  )}; and
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    no \code{points} for other than an omics object (class \code{"quorvex_error_points"}) \tab \verb{'points' must be given: ...} \cr
    \code{x} of another length (class \code{"quorvex_error_points"}) \tab \verb{'x' has \%d values a variable but 'points' has \%d points} \cr
    more than 16 variables (class \code{"quorvex_error_x"}) \tab \verb{'x' holds \%d variables; a map draws at most 16: ...} \cr
    \code{x} not numeric (class \code{"quorvex_error_x"}) \tab \verb{'x' must be a numeric vector} (or \verb{matrix or data frame})
  }
}
\seealso{
  \code{\link{cluster_map}}, \code{\link{moran_test}},
  \code{\link{feature_layer}}.
}
\examples{
set.seed(1)
xy <- cbind(x = runif(2000), y = runif(2000))
hot <- (xy[, "x"] - 0.5)^2 + (xy[, "y"] - 0.5)^2 < 0.05
genes <- cbind(spot = rpois(2000, ifelse(hot, 3, 0.3)), gradient = rpois(2000, 1 + 3 * xy[, "x"]))
feature_map(genes, xy)
# Two sections, a panel each.
feature_map(genes[, "spot"], xy, group = rep(c("s1", "s2"), each = 1000))
}
\keyword{spatial}
\keyword{hplot}
