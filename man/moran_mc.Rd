\name{moran_mc}
\alias{moran_mc}
\title{Permutation test of Moran's I on a weights matrix}
\description{
  Tests a variable for global spatial autocorrelation by permuting its
  values over the points: Moran's I of the variable is ranked among the
  statistics of \code{nsim} random permutations. The result is that of
  \pkg{spdep}'s
  \code{moran.mc(x, mat2listw(W, style = "W"), nsim, zero.policy = TRUE)}:
  with the same seed, the same permutations, statistics, rank and p-value.
}
\usage{
moran_mc(x, W, nsim, alternative = "greater")
}
\arguments{
  \item{x}{a numeric vector (integers included) with one finite value per
    point, in the order of the rows of \code{W}; not constant.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{rcpp_spatial_weights}}, or a
    matrix of the \pkg{Matrix} package that holds doubles.}
  \item{nsim}{the number of permutations: a whole number, at least 1 and at
    most the number of orders of the values, \code{factorial(length(x))}.}
  \item{alternative}{\code{"greater"} (the default), \code{"less"} or
    \code{"two.sided"}; a unique abbreviation will do.}
}
\details{
  \code{W} is read as in \code{\link{moran_test}} (a zero weight, stored
  or not, is no link; a dense matrix of the \pkg{Matrix} package is taken
  as the base R matrix it stands for): its rows with
  neighbours are standardised, and I is
  \eqn{\sum_{ij} w_{ij} z_i z_j / \sum_i z_i^2}{sum(w[i, j] z[i] z[j]) / sum(z^2)}
  with \eqn{z} the deviations of \code{x} from its mean. Points with a
  missing coordinate have no neighbours in
  \code{\link{rcpp_spatial_weights}} but are permuted with the others:
  drop them before building \code{W} and testing.

  Each permutation is drawn as a call of \code{sample(x)} draws it, one
  after the other, as in \pkg{spdep}, so that \code{set.seed()} before
  either gives the same permutations. The statistics of many permutations come from one product
  of \code{W} (or of the upper triangle of its compressed sparse copy, see
  \code{\link{moran_test}}) with a matrix of permuted deviations, in
  batches of about \eqn{2^{18}}{2^18} values, and \code{x} itself is the first
  column of the first batch: a permutation that leaves \code{x} as it is
  gives the very same statistic, and ties with it.

  With \eqn{m}{m} = \code{nsim}, \eqn{r} the rank of the observed statistic
  among all \eqn{m + 1}{m + 1} (ties averaged) and
  \eqn{d = \max(m - r, 0)}{d = max(m - r, 0)}, the p-value is
  \eqn{(d + 1) / (m + 1)}{(d + 1) / (m + 1)} for \code{"greater"}, one
  minus that for \code{"less"}, and
  \eqn{1 - 2 |r - (m + 1) / 2| / (m + 1)}{1 - 2 |r - (m + 1) / 2| / (m + 1)}
  for \code{"two.sided"}, as \pkg{spdep} computes them.
}
\value{
  A list of classes \code{c("htest", "mc.sim")}, with the fields of
  \code{spdep::moran.mc}'s result:
  \item{statistic}{Moran's I of \code{x}, named \code{"statistic"}.}
  \item{parameter}{its rank, named \code{"observed rank"}.}
  \item{p.value}{the p-value under \code{alternative}.}
  \item{alternative}{the alternative, in full.}
  \item{method}{\code{"Monte-Carlo simulation of Moran I"}.}
  \item{data.name}{the expressions given for \code{x} and \code{W}, and the
    number of simulations plus one.}
  \item{res}{the \code{nsim} simulated statistics, then the observed one.}
}
\section{Errors}{
  Each error is a plain R error without a call.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{alternative} not one of the three \tab \verb{'alternative' must be one of "greater", "less" and "two.sided"} \cr
    \code{nsim} missing, not a whole number or below 1 \tab \verb{'nsim' must be a whole number of at least 1} \cr
    \code{x} not a numeric vector (a matrix, say) \tab \verb{'x' must be a numeric vector} \cr
    \code{W} not a square numeric matrix \tab \verb{'W' must be a square numeric matrix} \cr
    \code{x} and \code{W} of different sizes \tab \verb{'x' has \%d values but 'W' has \%d rows} \cr
    \code{NA}, \code{NaN} or \code{Inf} in \code{x} \tab \verb{'x' has NA, NaN or infinite values} \cr
    \code{x} constant \tab \verb{'x' is constant: Moran's I is undefined} \cr
    \code{nsim} above \code{factorial(length(x))} \tab \verb{'nsim' is larger than the number of permutations of the \%d values of 'x'} \cr
    \code{W}'s entries or row sums \tab as in \code{\link{moran_test}} \cr
    no point with neighbours \tab \verb{Moran's I needs at least one point with neighbours; 'W' has 0}
  }
}
\seealso{
  \code{\link{moran_test}} for the test under randomisation or normality;
  \code{\link[spdep]{moran.mc}} for the same test on \pkg{spdep}'s weights
  lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
set.seed(1)
res <- moran_mc(quakes$mag, W, 499)
res
hist(res$res, main = "Moran's I of 499 permutations of the magnitudes")
abline(v = res$statistic, col = "red")
}
\keyword{spatial}
\keyword{htest}
