\name{rcpp_spatial_weights}
\alias{rcpp_spatial_weights}
\title{Row-standardised inverse-distance spatial weights}
\description{
  Computes the dense \eqn{n \times n}{n x n} matrix of row-standardised
  inverse-distance weights of \eqn{n} points: two distinct points are
  neighbours when their Euclidean distance \eqn{d} is positive and at most
  \code{threshold}; a neighbour weighs \eqn{1/d}; each row with at least one
  neighbour is then divided by its sum, so that it sums to one.
}
\usage{
rcpp_spatial_weights(coords, threshold)
}
\arguments{
  \item{coords}{a numeric matrix with one point per row and one coordinate
    axis per column, in any number of dimensions (zero included). A double
    matrix is read where it is, without a copy; integer, logical, complex
    (real part) and raw matrices are first converted to the equal double
    matrix. Row and column names are ignored.}
  \item{threshold}{a single number: the largest distance at which two points
    are still neighbours. Integer, logical, complex and raw values are taken
    as the equal double.}
}
\details{
  The rules a user must know:
  \itemize{
    \item The threshold is inclusive: points exactly \code{threshold} apart
      are neighbours.
    \item Duplicate points (distance 0) are never neighbours of each other.
      A point whose only points within reach are its duplicates has none.
    \item A point without neighbours keeps a row of zeros; it is not divided
      by anything. Every other row sums to one, up to rounding.
    \item A point with an \code{NA}, \code{NaN} or infinite coordinate is
      nobody's neighbour, and so is a pair whose difference overflows on some
      axis (\code{1e308} against \code{-1e308}). Squares that underflow or
      overflow do not spoil a distance otherwise: it is computed with
      scaling. Scaling is used only when the plain sum of squares is zero or
      not finite, though, so the squares of a pair closer than about
      \code{1.5e-154}, which fall in the subnormal range, are added as they
      are, with fewer bits: the closer such a pair, the less accurate its
      distance, by about 1\% at \code{1e-161} and up to 41\% near
      \code{1.6e-162}. Closer still, the squares are zero and scaling gives
      the distance again.
    \item A threshold of 0, a negative one, \code{NA} or \code{NaN} links
      nothing; \code{Inf} links every pair at a positive, finite distance.
    \item The result is in general not symmetric, because each row is
      divided by its own sum: \code{W[i, j]} is the weight of point \code{j}
      among the neighbours of point \code{i}.
    \item Two points so close that \eqn{1/d} overflows get an infinite
      weight; standardising their rows turns it into \code{NaN} and the
      other entries of those rows into 0.
    \item At most 65535 points: the matrix holds at most \eqn{2^{32} - 1}
      entries. It takes \eqn{8 n^2} bytes (800 MB for 10000 points, 20 GB
      for 50000), allocated once: the weights are computed straight into the
      returned matrix. Coordinates that are not double take a double copy
      besides.
  }
  Unlike \pkg{spdep}'s \code{dnearneigh}, whose default lower bound counts
  points at distance 0 as neighbours, the rule here matches
  \code{dnearneigh(x, 0, threshold, bounds = c("GT", "LE"))}.

  A call draws no random numbers, but it enters \pkg{Rcpp}'s random-number
  scope, which reads R's random-number state and writes it back: when
  \code{.Random.seed} does not exist in the global environment, a call
  creates it, from a seed that R takes from the clock, as R does when it
  first draws a random number.
}
\value{
  A double matrix with \eqn{n} rows and \eqn{n} columns and no attribute but
  its \code{dim}, for \eqn{n} = \code{nrow(coords)}. With no points it is
  the \eqn{0 \times 0}{0 x 0} matrix.
}
\section{Errors}{
  Bad arguments are reported by the compiled code as conditions of class
  \code{c(<type>, "C++Error", "error", "condition")}; the threshold is
  checked before the coordinates.
  \tabular{lll}{
    \strong{Cause} \tab \strong{Message} \tab \strong{First class} \cr
    threshold of length other than 1 \tab \code{Expecting a single value: [extent=\%i].} \tab \code{Rcpp::not_compatible} \cr
    threshold not a number (character, list, ...) \tab \code{Not compatible with requested type: [type=\%s; target=double].} \tab \code{Rcpp::not_compatible} \cr
    coordinates not a matrix (vector, data frame) \tab \code{Not a matrix.} \tab \code{Rcpp::not_a_matrix} \cr
    coordinates not numbers \tab \code{Not compatible with requested type: [type=\%s; target=double].} \tab \code{Rcpp::not_compatible} \cr
    more than 65535 points \tab \code{Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD} \tab \code{std::logic_error} \cr
    not enough memory for the result \tab \code{std::bad_alloc} \tab \code{std::bad_alloc}
  }
  Convert a data frame with \code{as.matrix()} first.

  Converting coordinates that are not double is R's work, and when it
  fails, R's own error comes through: \code{"cannot allocate vector of size
  ..."} when the double copy does not fit in memory, or, under
  \code{options(warn = 2)}, the warning that a complex matrix lost its
  imaginary parts, turned into an error. Either way nothing is left behind.
}
\section{Interrupting}{
  A long call (seconds from about 20000 points on) can be interrupted as any
  R computation, with Ctrl-C (Esc in R's GUIs) or \code{SIGINT}: it stops
  promptly (within a few hundredths of a second, in any number of
  dimensions), also while the memory of the result is still being obtained
  or integer, logical or raw coordinates are being converted (a complex
  matrix is converted by R, which does not stop), and R's \code{interrupt}
  condition reaches the caller (\code{tryCatch(..., interrupt = )} catches
  it) without anything printed. A time limit set with
  \code{\link{setTimeLimit}} that runs out during a call stops it as
  promptly, with R's own error (\code{"reached elapsed time limit"} or
  \code{"reached CPU time limit"}), which \code{tryCatch(..., error = )}
  catches. Nothing is left afterwards: there is no partial result, and the
  memory that the call held is freed, the result's at the next garbage
  collection.
}
\seealso{
  \code{\link{moran_test}} for Moran's I test on the matrix;
  \code{\link[spdep]{mat2listw}} turns it into a \pkg{spdep} weights list
  for \code{moran.test} and spatial regression.
}
\examples{
# Four points in the plane; the two pairs exactly 5 apart are neighbours.
p <- rbind(c(0, 0), c(3, 4), c(0, 4), c(6, 8))
W <- rcpp_spatial_weights(p, 5)
W
rowSums(W)

# Just under 5, point 4 is left without neighbours: its row is zero.
rcpp_spatial_weights(p, 4.999)

# Earthquakes off Fiji: Moran's I test of magnitude, neighbours within 1 degree.
x <- as.matrix(quakes[, c("long", "lat")])
W <- rcpp_spatial_weights(x, 1)
moran_test(quakes$mag, W)

# The spatial lag of magnitude: the weighted mean over each point's neighbours.
head(W \%*\% quakes$mag)

# The same statistic from spdep, when it is installed.
if (requireNamespace("spdep", quietly = TRUE)) {
    lw <- suppressWarnings(spdep::mat2listw(W, style = "W"))
    spdep::moran.test(quakes$mag, lw, zero.policy = TRUE)
}
}
\keyword{spatial}
