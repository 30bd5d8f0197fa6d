\name{correlogram}
\alias{correlogram}
\alias{plot.quorvex_correlogram}
\alias{autoplot.quorvex_correlogram}
\title{Moran's I or Geary's C across thresholds}
\description{
  The correlogram of one or many variables: Moran's I (or Geary's C) with
  its test at each of a sequence of thresholds, from the points, and its
  plot. It tells how far the similarity of neighbours reaches.
}
\usage{
correlogram(x, points, thresholds, statistic = c("moran", "geary"),
            p.adjust = "holm", alternative = "greater", randomisation = TRUE,
            group = NULL)
\method{plot}{quorvex_correlogram}(x, alpha = 0.05, main = NULL, ...)
\method{autoplot}{quorvex_correlogram}(object, alpha = 0.05, ...)
}
\arguments{
  \item{x}{a numeric vector with a value per point, or a numeric matrix or
    data frame with a variable a column, as \code{\link{moran_test}} takes
    them; for \code{plot()}, a \code{"quorvex_correlogram"}.}
  \item{points}{the points, in any form that \code{\link{spatial_weights}}
    takes, read by the same rules (once, for the distances of the links and
    for \code{W}).}
  \item{thresholds}{the thresholds: numbers, or lengths with units where
    \code{spatial_weights()} takes them.}
  \item{statistic}{\code{"moran"} (the default) or \code{"geary"}.}
  \item{p.adjust}{the correction of the p-values for multiple tests, over
    all rows: one of \code{\link[stats]{p.adjust.methods}}.}
  \item{alternative, randomisation}{as for \code{\link{moran_test}}.}
  \item{alpha}{the level at or below which an adjusted p-value is marked
    significant.}
  \item{main}{a title.}
  \item{object}{a \code{"quorvex_correlogram"}.}
  \item{...}{not used.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point, as \code{\link{spatial_weights}} takes
    it: a value per point, or the name of a column of a data frame or sf
    layer \code{points}. The W of each threshold then links no two groups,
    and each group is tested alone: a curve per group.}
}
\details{
  The routine is called once, for the sparse \code{W} of the largest
  threshold; the \code{W} of each smaller one holds the links of that
  \code{W} within it, and the tests standardise its rows again, so that each
  row of the result is that of \code{moran_test(x, spatial_weights(points,
  threshold))} to rounding. Which links are within a threshold is the
  routine's to say: the links whose distance lies within
  \eqn{2^{-40}}{2^-40} of a threshold are given to it. Each \code{W} is
  tested once for all the variables.

  A threshold at which fewer points have neighbours than the test needs (4
  under randomisation, 2 under normality) gives rows of \code{NA}, with a
  warning of class \code{"quorvex_warning_neighbours"}.

  \code{plot()} draws the statistic against the threshold, a line per
  variable, with its expectation under no spatial autocorrelation dashed
  and the thresholds whose adjusted p-value is at most \code{alpha} filled.
  \code{autoplot()} (with \pkg{ggplot2} installed) gives the same as a
  \code{ggplot}.
}
\value{
  A data frame of class \code{"quorvex_correlogram"}, a row per threshold and
  variable (thresholds in the order given, the variables within each):
  \code{variable}, \code{threshold} (the number given, in its units where
  it has some; the unit is the attribute \code{"unit"}), \code{links} (the
  mean number of neighbours a point), then the columns of
  \code{moran_test()} (\code{I}) or \code{geary_test()} (\code{C}),
  \code{expectation}, \code{variance}, \code{statistic}, \code{p.value},
  and \code{p.adjusted}. \code{plot()} returns it invisibly;
  \code{autoplot()} returns a \code{ggplot}.

  With \code{group}, a first column \code{group}: a row per group,
  variable and threshold, each group's rows those of its points alone,
  and \code{links} the mean number of neighbours of the group's points.
  A threshold is tested where every group has the points with neighbours
  that the test needs (its rows are \code{NA} otherwise, with the
  warning); the p-values are adjusted over all rows.
}
\section{Errors}{
  \code{x} gets the checks and messages of \code{moran_test()}, the points
  and thresholds those of \code{spatial_weights()} (the points named
  \code{'points'} in them), and, of class \code{"quorvex_error_x"} for
  \code{x} and \code{"quorvex_error_argument"} for the others,
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{statistic} not one of the two \tab \verb{'statistic' must be one of "moran" and "geary"} \cr
    \code{thresholds} empty or with \code{NA} \tab \verb{'thresholds' must be a vector of numbers, ...} \cr
    \code{x} and \code{points} of different lengths \tab \verb{'x' has \%d rows but 'points' has \%d points} \cr
    no threshold gives enough points neighbours \tab \verb{no threshold leaves the \%d points with neighbours that ... needs}
  }
}
\seealso{
  \code{\link{moran_test}}, \code{\link{geary_test}};
  \code{\link{nearest_distances}} for a first threshold.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
cg <- correlogram(quakes[, c("depth", "mag")], xy, c(0.5, 1, 2, 3, 4, 6))
cg
plot(cg)
}
\keyword{spatial}
\keyword{htest}
