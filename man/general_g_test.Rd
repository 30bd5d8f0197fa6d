\name{general_g_test}
\alias{general_g_test}
\title{Getis-Ord's General G test of one non-negative variable or of many}
\description{
  Tests whether high (or low) values of a non-negative variable gather
  among neighbours, by Getis and Ord's General G: the share of the
  products of pairs of values that falls on the links of \code{W}. The
  result is that of \pkg{spdep}'s
  \code{globalG.test(x, mat2listw(W, style = "B"), zero.policy = TRUE)}:
  G, its expectation and variance under randomisation, the deviate and its
  p-value. Many variables at once (a matrix, a data frame, a matrix of the
  \pkg{Matrix} package) give a data frame, as \code{\link{moran_test}}
  gives it.
}
\usage{
general_g_test(x, W, alternative = "greater", variables = "columns",
               p.adjust = "none", group = NULL)
}
\arguments{
  \item{x}{a numeric vector of non-negative, finite values, one per point
    in the order of the rows of \code{W}, not constant; or many variables
    as \code{\link{moran_test}} takes them.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix or a matrix of the \pkg{Matrix} package; taken as given (see
    Details). Or weights in parts (a \code{"weights_parts"} of
    \code{spatial_weights(parts = )}): W's constants and each variable's
    \eqn{x'Wx} are then summed part by part, each part read where it lies by
    the future of a plan's worker (in this process without a plan), which is
    sent the manifest and the variables and sends back a few sums; the
    results are those of \code{collect_weights(W)} to a relative
    \eqn{10^{-12}}.}
  \item{alternative}{\code{"greater"} (the default: high values gather),
    \code{"less"} (low values gather) or \code{"two.sided"}; a unique
    abbreviation will do.}
  \item{variables}{\code{"columns"} (the default) or \code{"rows"}: where
    a matrix \code{x} holds its variables, as in \code{\link{moran_test}}.}
  \item{p.adjust}{\code{"none"} (the default) or a method of
    \code{\link[stats]{p.adjust}}, for a column \code{p.adjusted} of
    the tests of many variables.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it. Each group is then tested alone, on its block of \code{W} and its
    points' values.}
}
\details{
  \strong{Which W.} G is
  \eqn{\sum_{ij} w_{ij} x_i x_j / \sum_{i \ne j} x_i x_j}{sum(w[i, j] x[i] x[j]) / sum over i != j of x[i] x[j]}
  on \code{W} \emph{as given}, not row standardised as
  \code{\link{moran_test}} standardises it. G was made for binary weights
  (the pairs within a distance), and that is how \pkg{spdep}'s users
  mostly compute it; standardising the rows would weigh each point's links
  by its number of neighbours, which changes what G measures and its
  expectation \eqn{S_0 / (n (n - 1))}{S0 / (n (n - 1))}. So pass the links
  (\code{(W != 0) * 1} of \code{\link{rcpp_spatial_weights}}, or
  \code{\link{spatial_weights}(..., sparse = TRUE)} with its values set to
  1) for the classic test, or any W whose weights you mean: a multiple of
  \code{W} gives the same deviate and p-value. The reference is
  \code{mat2listw(W, style = "B")}, whose style \code{"B"} keeps the
  weights of a weighted \code{W}; a point that is its own neighbour adds
  \eqn{w_{ii} x_i^2}{w[i, i] x[i]^2} to the numerator, as there.

  \strong{Moments.} As in \pkg{spdep} (\code{adjust.n = TRUE},
  \code{adjust.x = TRUE}), \eqn{n} counts the points with neighbours, and
  the sums of the denominator and of the variance run over their values
  only; the variance under randomisation is Getis and Ord's, with
  \pkg{spdep}'s corrected coefficient \eqn{B_1}{B1}. Each variable is
  first divided by a power of two near its largest value, which changes
  neither G's deviate nor, beyond rounding, G (a ratio of sums of the same
  degree), so that the fourth powers of large values do not overflow.

  \strong{Many variables.} A matrix, a data frame or a matrix of the
  \pkg{Matrix} package is read as \code{\link{moran_test}} reads it; the
  variables are multiplied with \code{W} in batches of about
  \eqn{2^{18}}{2^18} values. A constant column, or one with fewer than two
  non-zero values at the points with neighbours, has no test: its row is
  \code{NA}, with a warning.
}
\value{
  For one variable, an \code{"htest"} with the fields of
  \code{spdep::globalG.test}'s result:
  \item{statistic}{the standard deviate, named
    \code{"Global G statistic standard deviate"}.}
  \item{p.value}{its p-value under \code{alternative}.}
  \item{estimate}{G, its expectation and variance, named
    \code{"Global G statistic"}, \code{"Expectation"} and
    \code{"Variance"}.}
  \item{alternative, method, data.name}{the alternative in full,
    \code{"Getis-Ord global G statistic"}, and the expressions given for
    \code{x} and \code{W} (saying when points without neighbours were left
    out).}
  For many variables, a data frame with a row each: \code{variable},
  \code{G}, \code{expectation}, \code{variance}, \code{statistic} (the
  deviate), \code{p.value} and, when \code{p.adjust} names a method,
  \code{p.adjusted}.

  With \code{group}, a data frame of a row per group and variable:
  \code{group} first, then the columns of a matrix's result (\code{G},
  \code{expectation}, \code{variance}, \code{statistic},
  \code{p.value}; \code{variable} for a matrix or data frame), the
  p-values adjusted over all the rows; each group's rows are those of its
  points alone. A \code{W} that links two groups is an error that names a
  pair of points; a point whose group is \code{NA} is an error that names
  it.
}
\section{Errors}{
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    negative values \tab \verb{'x' has negative values: General G needs non-negative values}
      (naming the columns of a matrix) \cr
    \code{x} all zero \tab \verb{'x' is all zero: General G is undefined} \cr
    \code{x} constant \tab \verb{'x' is constant: General G is undefined} \cr
    fewer than two non-zero values among the points with neighbours \tab
      \verb{'x' has fewer than two non-zero values at the points with neighbours: General G is undefined} \cr
    \code{NA}, \code{NaN} or \code{Inf}, the shape of \code{x}, its size against \code{W} \tab as in \code{\link{moran_test}} \cr
    fewer than 4 points with neighbours \tab \verb{the variance of General G needs at least 4 points with neighbours; 'W' has \%d} \cr
    \code{W}'s shape or entries, \code{alternative}, \code{variables}, \code{p.adjust} \tab as in \code{\link{moran_test}}
  }
}
\references{
  Getis, A. and Ord, J. K. (1992) The analysis of spatial association by
  use of distance statistics. \emph{Geographical Analysis} 24, 189--206.
}
\seealso{
  \code{\link{local_g}} for Getis-Ord's Gi of every point;
  \code{\link[spdep]{globalG.test}} for the same test on \pkg{spdep}'s
  weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
links <- (W != 0) * 1
general_g_test(quakes$stations, links)

# Two variables at once.
general_g_test(quakes[, c("mag", "stations")], links)
}
\keyword{spatial}
\keyword{htest}
