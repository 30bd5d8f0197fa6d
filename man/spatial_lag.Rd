\name{spatial_lag}
\alias{spatial_lag}
\title{The spatial lag of a variable}
\description{
  The spatial lag \eqn{W x}{W x}: for each point, the sum of its neighbours'
  values weighted by its row of \code{W}. With the row-standardised weights
  of \code{\link{spatial_weights}} it is the weighted mean of the
  neighbours' values (and 0 for a point without neighbours), as
  \pkg{spdep}'s \code{lag.listw()} gives it on the same weights.
}
\usage{
spatial_lag(W, x)
}
\arguments{
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{spatial_weights}}, a matrix of
    the \pkg{Matrix} package that holds doubles, or a weights list of
    \pkg{spdep} (its weights as they are, in its style), or weights in
    parts (a \code{"weights_parts"} of \code{spatial_weights(parts = )}):
    each part then gives the lags of its own points, in the future of a
    plan's worker that reads it (in this process without a plan), which
    sends back those lags alone; the lags are those of
    \code{collect_weights(W)}. \code{W \%*\% x} is not offered for parts:
    in R before 4.3 a matrix product dispatches on formal classes alone, and
    a product that reads files and may run futures reads better as the
    function call it is.}
  \item{x}{a numeric (or logical) vector with one value per point, in the
    order of the rows of \code{W}, or a numeric matrix or data frame with a
    variable a column.}
}
\value{
  For a vector \code{x}, a numeric vector of the lags, named by the row
  names of \code{W} (or, where \code{W} has none, by the names of
  \code{x}); for a matrix or data frame, a matrix of the lags of its
  columns, with the row names of \code{W} (or of \code{x}) and the column
  names of \code{x}. A missing value of \code{x} makes the lags of the
  points that have it as a neighbour missing. \code{W \%*\% x} of a sparse
  \code{W} gives the same values as a one-column matrix of the \pkg{Matrix}
  package.
}
\section{Errors}{
  Of class \code{"quorvex_error_W"} for a \code{W} that is no square numeric
  matrix or has missing, infinite or negative entries, and
  \code{"quorvex_error_x"} for an \code{x} that is not numeric or does not
  have a value for each row of \code{W} (see \code{\link{quorvex_conditions}}).
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
W <- spatial_weights(xy, 1, sparse = TRUE)
lag <- spatial_lag(W, quakes$mag)
plot(quakes$mag, lag, xlab = "magnitude", ylab = "mean magnitude of the neighbours")
head(spatial_lag(W, quakes[, c("depth", "mag")]))
}
\keyword{spatial}
