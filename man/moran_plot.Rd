\name{moran_plot}
\alias{moran_plot}
\alias{plot.quorvex_moran_plot}
\alias{autoplot.quorvex_moran_plot}
\title{The Moran scatterplot}
\description{
  A variable, standardised, against its spatial lag: the slope of the
  least-squares line through the points is Moran's I, the four quadrants
  around the origin are the four kinds of local association, and the
  points of most influence on the slope are named.
}
\usage{
moran_plot(x, W, labels = 5, plot = TRUE, main = NULL)
\method{plot}{quorvex_moran_plot}(x, ...)
\method{autoplot}{quorvex_moran_plot}(object, ...)
}
\arguments{
  \item{x}{a numeric vector with a finite value per point, in the order of
    the rows of \code{W}, not constant; for \code{plot()}, a
    \code{"quorvex_moran_plot"}.}
  \item{W}{a square matrix of non-negative, finite weights, dense or
    sparse, as \code{\link{moran_test}} takes it, or weights in parts (a
    \code{"weights_parts"}), whose lag comes from the parts as
    \code{\link{spatial_lag}} takes it.}
  \item{labels}{how many of the points of most influence to name; 0 for
    none.}
  \item{plot}{whether to draw; \code{FALSE} for the data alone, to be drawn
    with \code{plot()} or \code{autoplot()}.}
  \item{main}{a title.}
  \item{object}{a \code{"quorvex_moran_plot"}.}
  \item{...}{not used.}
}
\details{
  The variable is standardised by \code{scale()}; its lag is
  \eqn{W^* z}{W* z}, \code{W} with each row that has neighbours divided by
  its sum (a point without neighbours has a lag of 0). The line is the
  least-squares fit of the lag on the variable, whose slope is Moran's I of
  \code{\link{moran_test}}. Influence is Cook's distance from that fit.
  The quadrants are named as the clusters of \code{\link{local_moran}}: the
  value first, then its lag (\code{"Low-High"}: a low value among high
  ones). Points are drawn as dots for many points and as pixels beyond
  \eqn{10^5}{1e5}, so that a million take seconds. \code{autoplot()} (with
  \pkg{ggplot2} installed) gives the same as a \code{ggplot}.
}
\value{
  Invisibly, a data frame of class \code{"quorvex_moran_plot"} with a row per point
  (named after \code{W}'s rows or \code{x}'s names): \code{x}, the
  standardised variable, \code{lag}, its lag, and \code{influence}, its
  Cook's distance; with the attributes \code{slope} (Moran's I),
  \code{intercept} and \code{influential} (the rows named).
  \code{autoplot()} returns a \code{ggplot}.
}
\section{Errors}{
  \code{W} gets the checks, messages and classes of \code{moran_test()}
  (its row sums included: one that overflows stops the plot as it stops the
  test); \code{x} must be a numeric vector of as many finite values as
  \code{W} has rows, at least 3, not all the same, named (if at all) as
  \code{W}'s rows are; \code{labels} a number of at least 0.
}
\seealso{
  \code{\link{moran_test}}; \code{\link{cluster_map}} for the map of the
  quadrants' significant points.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
W <- spatial_weights(xy, 1)
d <- moran_plot(quakes$depth, W)
head(d)
attr(d, "slope")
}
\keyword{spatial}
\keyword{hplot}
