\name{quorvex-package}
\alias{quorvex-package}
\alias{quorvex}
\docType{package}
\title{Fast dense inverse-distance spatial weights}
\description{
  \pkg{quorvex} computes the dense row-standardised inverse-distance
  spatial weights matrix of a set of points in any number of dimensions,
  the input of spatial lags (\code{W \%*\% y}), Moran's I and spatial
  regression. \code{\link{spatial_weights}} builds the matrix from the
  points as they come (a matrix, a data frame, an \pkg{sf} layer),
  \code{\link{rcpp_spatial_weights}} from a coordinate matrix;
  \code{\link{moran_test}}, \code{\link{geary_test}} and
  \code{\link{moran_mc}} test one variable or many for spatial
  autocorrelation on it (or on any other weights matrix, dense or sparse)
  with Moran's I, Geary's C and permutations, as \pkg{spdep}'s
  \code{moran.test}, \code{geary.test} and \code{moran.mc} do, without a
  weights list; \code{\link{as_listw}} turns it into the weights list of
  \pkg{spdep} and \pkg{spatialreg}.

  \code{vignette("quorvex")} is a guided tour, from points to the tests, a
  Moran correlogram, local clusters and a spatial lag model.

  The work is done by a small C++ routine on Armadillo matrices, called
  through a registered \code{.Call} entry point. It writes the weights once,
  straight into the R matrix it returns, so a call needs little more memory
  than the result itself (\eqn{8 n^2} bytes for \eqn{n} points).
}
\seealso{\code{\link{spatial_weights}}, \code{\link{rcpp_spatial_weights}},
  \code{\link{moran_test}}, \code{\link{geary_test}}, \code{\link{moran_mc}},
  \code{\link{as_listw}}}
\keyword{package}
