\name{weights_summary}
\alias{weights_summary}
\alias{print.quorvex_weights_summary}
\title{The summary of a weights matrix}
\description{
  How many links a weights matrix holds, how many neighbours a point has,
  which points have none and into how many groups the links tie the
  points: what users read from the summary of \pkg{spdep}'s neighbour
  lists, for a dense or a sparse \code{W}; with \code{group}, the points,
  links and points without neighbours of each sample that
  \code{\link{spatial_weights}(group = )} kept apart.
}
\usage{
weights_summary(W, group = NULL)
\method{print}{quorvex_weights_summary}(x, ...)
}
\arguments{
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{spatial_weights}}, or a matrix
    of the \pkg{Matrix} package that holds doubles.}
  \item{group}{\code{NULL}, or the group (sample) of each point, as
    \code{\link{spatial_weights}} takes it: a factor, a character or an
    integer vector with a value per row of \code{W}.}
  \item{x}{a \code{"quorvex_weights_summary"}.}
  \item{...}{not used.}
}
\details{
  A link is a non-zero entry off the diagonal (a point that is its own
  neighbour has no link for it); the neighbours of a point are the links of
  its row. A group is a set of points tied by any chain of links, in either
  direction; a point without links is a group of its own. The groups are
  found by hooking groups together along the links, a few rounds of passes
  over the links that still join two groups, without a graph package.

  \strong{Given groups.} A W of several samples built with
  \code{spatial_weights(x, threshold, group = g)} is a plain matrix, which
  does not keep \code{g}; give it again, \code{weights_summary(W, group =
  g)}, to count each sample's points, links (those between two of its
  points) and islands (its points without neighbours), and the links that
  join points of two samples, which such a W has none of. The given groups
  are kept apart from the groups that the links make: a sample may fall
  into several of those. The groups are listed in the order of the levels
  of a factor, sorted otherwise; the print shows the first ten.
}
\value{
  A list of class \code{"quorvex_weights_summary"}, printed briefly:
  \item{points}{the number of points.}
  \item{links}{the number of links.}
  \item{density}{their share of the \eqn{n(n - 1)} pairs (\code{NA} for
    fewer than two points).}
  \item{isolated}{the indices of the points without neighbours, named where
    \code{W} has row names.}
  \item{neighbours}{the neighbours a point: \code{min}, \code{q1},
    \code{median}, \code{mean}, \code{q3} and \code{max}.}
  \item{groups}{the number of groups.}
  \item{group_sizes}{their sizes, largest first.}
  \item{symmetric}{whether the pattern of links is symmetric, as that of
    \code{spatial_weights()} always is.}
  With \code{group}, also:
  \item{by_group}{a data frame of a row per given group: \code{group} (its
    value, as a string), \code{points}, \code{links} and \code{islands}.}
  \item{links_across}{the number of links that join points of different
    given groups.}
}
\section{Errors}{
  \code{W} is taken as every function of quorvex takes a W, and gets the
  checks and messages of \code{\link{moran_test}} (of class
  \code{"quorvex_error_W"}):
  \verb{'W' must be a square numeric matrix}, \verb{'W' has negative
  entries} and \verb{'W' has NA, NaN or infinite entries}. A \code{group}
  of another kind or length is an error of class
  \code{"quorvex_error_argument"}, one with \code{NA} values of class
  \code{"quorvex_error_points"}, with the messages of
  \code{\link{spatial_weights}}.
}
\seealso{
  \code{\link{min_threshold}} for the threshold that leaves no point alone.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
s <- weights_summary(spatial_weights(xy, 1))
s
s$group_sizes[1:5]

# Two overlapping tissue sections, kept apart.
set.seed(3)
cells <- data.frame(x = runif(200, 0, 100), y = runif(200, 0, 100),
                    section = rep(c("A", "B"), each = 100))
W <- spatial_weights(cells, 12, group = "section")
s <- weights_summary(W, group = cells$section)
s
s$by_group
weights_summary(spatial_weights(cells[c("x", "y")], 12), group = cells$section)$links_across
}
\keyword{spatial}
