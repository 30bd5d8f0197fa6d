\name{weights_summary}
\alias{weights_summary}
\alias{print.quorvex_weights_summary}
\title{The summary of a weights matrix}
\description{
  How many links a weights matrix holds, how many neighbours a point has,
  which points have none and into how many groups the links tie the
  points: what users read from the summary of \pkg{spdep}'s neighbour
  lists, for a dense or a sparse \code{W}.
}
\usage{
weights_summary(W)
\method{print}{quorvex_weights_summary}(x, ...)
}
\arguments{
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{spatial_weights}}, or a matrix
    of the \pkg{Matrix} package that holds doubles.}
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
}
\section{Errors}{
  \code{W} is taken as every function of quorvex takes a W, and gets the
  checks and messages of \code{\link{moran_test}} (of class
  \code{"quorvex_error_W"}):
  \verb{'W' must be a square numeric matrix}, \verb{'W' has negative
  entries} and \verb{'W' has NA, NaN or infinite entries}.
}
\seealso{
  \code{\link{min_threshold}} for the threshold that leaves no point alone.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
s <- weights_summary(spatial_weights(xy, 1))
s
s$group_sizes[1:5]
}
\keyword{spatial}
