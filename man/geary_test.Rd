\name{geary_test}
\alias{geary_test}
\title{Geary's C test on a weights matrix, of one variable or of many}
\description{
  Tests variables for global spatial autocorrelation with Geary's C, on a
  square matrix of spatial weights: the statistic, its expectation and
  variance under randomisation or normality, the standard deviate and its
  p-value. The result for each variable is that of \pkg{spdep}'s
  \code{geary.test(x, mat2listw(W, style = "W"), zero.policy = TRUE)}, with
  its defaults (\code{adjust.n = TRUE}), computed straight from \code{W}.
}
\usage{
geary_test(x, W, alternative = "greater", randomisation = TRUE,
           variables = "columns", p.adjust = "none", group = NULL,
           pooled = FALSE)
}
\arguments{
  \item{x}{a numeric vector (integers included) with one finite value per
    point, in the order of the rows of \code{W}, not constant; or a numeric
    matrix or data frame with one such variable a column and one row per
    point (a matrix column of a data frame giving its columns, as in
    \code{\link{moran_test}}); or any matrix of the \pkg{Matrix} package
    that holds doubles, sparse or dense, read a batch of features at a time
    as in \code{\link{moran_test}}.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{rcpp_spatial_weights}}, or a
    matrix of the \pkg{Matrix} package that holds doubles. It need not be
    symmetric nor standardised. Or weights in parts (a \code{"weights_parts"}
    of \code{spatial_weights(parts = )}): the test is then made part by
    part, each part read where it lies by the future of a plan's worker
    that uses it (in this process without a plan), and gives the results of
    \code{collect_weights(W)} to a relative \eqn{10^{-12}}, the same bits
    under every plan. Each future is sent the manifest, the reciprocals of
    W's row sums (\eqn{n} numbers) and the variables, and sends back a few
    sums a part and variable; \code{group} is not taken with parts.}
  \item{alternative}{the alternative hypothesis: \code{"greater"} (the
    default: positive autocorrelation, that is C below its expectation of
    1), \code{"less"} or \code{"two.sided"}; a unique abbreviation will
    do.}
  \item{randomisation}{\code{TRUE} (the default) for the variance of C under
    randomisation, \code{FALSE} for the variance under normality.}
  \item{variables}{\code{"columns"} (the default) or \code{"rows"}: where
    a matrix \code{x} holds its variables, as in \code{\link{moran_test}}.}
  \item{p.adjust}{\code{"none"} (the default) or a method of
    \code{\link[stats]{p.adjust}}, for a column \code{p.adjusted} of
    the tests of many variables, as in \code{\link{moran_test}}.}
  \item{group}{\code{NULL}, or the group (sample, such as a tissue
    section) of each point: a factor, a character or an integer vector
    with a value per row of \code{W}, as \code{\link{spatial_weights}}
    takes it. Each group is then tested alone, on its block of \code{W}
    and its points' values.}
  \item{pooled}{with \code{group}, \code{TRUE} to add the test of all
    groups together: on the whole (block) \code{W}, each variable centred
    within its group. \code{FALSE} (the default) without.}
}
\details{
  \code{W} is read as in \code{\link{moran_test}} (a zero weight, stored
  or not, is no link; a dense matrix of the \pkg{Matrix} package is taken
  as the base R matrix it stands for): its rows with
  neighbours are standardised to sum to one, \eqn{n} counts the points
  with neighbours (\eqn{S_0 = n}{S0 = n}), \eqn{N} all points, and the mean
  and the sums over the deviations \eqn{z} of \code{x} take every point.
  Points with a missing coordinate have no neighbours in
  \code{\link{rcpp_spatial_weights}} but their values count in the mean:
  drop them before building \code{W} and testing. With
  \eqn{S_1}{S1} and \eqn{S_2}{S2} as in \code{\link{moran_test}},
  \deqn{C = \frac{n - 1}{2 S_0} \frac{\sum_i \sum_j w_{ij} (z_i - z_j)^2}{\sum_i z_i^2}, \qquad E(C) = 1.}{C = ((n - 1) / (2 S0)) sum(w[i, j] (z[i] - z[j])^2) / sum(z^2),  E(C) = 1.}
  As in \pkg{spdep}, the variance takes \eqn{n} in some of its terms and
  \eqn{N} in others. Under normality
  \deqn{Var(C) = \frac{(2 S_1 + S_2)(n - 1) - 4 S_0^2}{2 (N + 1) S_0^2};}{Var(C) = ((2 S1 + S2)(n - 1) - 4 S0^2) / (2 (N + 1) S0^2);}
  under randomisation, with the kurtosis
  \eqn{K = n \sum z^4 / (\sum z^2)^2}{K = n sum(z^4) / sum(z^2)^2},
  \deqn{Var(C) = \frac{(n - 1) S_1 (n^2 - 3N + 3 - K (n - 1)) - \frac14 (n - 1) S_2 (n^2 + 3N - 6 - K (n^2 - N + 2)) + S_0^2 (n^2 - 3 - K (n - 1)^2)}{N (n - 2)(n - 3) S_0^2}.}{Var(C) = ((n - 1) S1 (n^2 - 3N + 3 - K (n - 1)) - (n - 1) S2 (n^2 + 3N - 6 - K (n^2 - N + 2)) / 4 + S0^2 (n^2 - 3 - K (n - 1)^2)) / (N (n - 2)(n - 3) S0^2).}
  The standard deviate is \eqn{(1 - C) / \sqrt{Var(C)}}{(1 - C) / sqrt(Var(C))},
  referred to the standard normal distribution. A negative variance is
  reported with a warning, and the deviate and p-value are then
  \code{NaN} (where \pkg{spdep} gives an \code{NA} p-value).

  The sum over pairs is taken as
  \eqn{\sum_i z_i^2 (r_i + c_i) - 2 \sum_{ij} w_{ij} z_i z_j}{sum(z^2 (r + c)) - 2 z'Wz},
  with \eqn{r} and \eqn{c} the row and column sums of the standardised
  weights, so that it needs the same products with \code{W} as Moran's I;
  for a variable whose C is very close to 0 this loses some relative
  accuracy in C. The deviations, the many-variable table, the two paths
  (dense, or a compressed sparse copy of \code{W}) and their memory are as
  in \code{\link{moran_test}}.
}
\value{
  For a vector \code{x}, a list of class \code{"htest"}, whose fields have
  the names and meaning of \code{spdep::geary.test}'s:
  \item{statistic}{the standard deviate, named
    \code{"Geary C statistic standard deviate"}.}
  \item{p.value}{its p-value under \code{alternative}.}
  \item{estimate}{\code{c("Geary C statistic", "Expectation", "Variance")}.}
  \item{alternative}{\code{"Expectation greater than statistic"},
    \code{"Expectation less than statistic"} or \code{"two.sided"}.}
  \item{method}{\code{"Geary C test under randomisation"} or
    \code{"Geary C test under normality"}.}
  \item{data.name}{the expressions given for \code{x} and \code{W}, and a
    note when some points have no neighbours.}
  For a matrix or data frame, a data frame with one row per column of
  \code{x}: \code{variable}, \code{C}, \code{expectation}, \code{variance},
  \code{statistic} (the standard deviate) and \code{p.value}, with
  \code{NA} in the rows of constant columns, and \code{p.adjusted} after
  \code{p.value} when \code{p.adjust} names a method.

  With \code{group}, each group is tested alone on its block of \code{W}
  and its points' values, as in \code{\link{moran_test}}: a data frame
  of a row per group and variable, \code{group} first, the p-values
  adjusted over all the rows; with \code{pooled = TRUE}, then the rows of
  all groups together on the whole \code{W}, each variable centred within
  its group, whose \code{group} is \code{NA} (see
  \code{\link{moran_test}}).
}
\section{Under a future plan}{
  As for \code{\link{moran_test}}: the batches of many variables are split
  among the workers of a plan, with results \code{identical()} to those
  of one process.
}
\section{Errors}{
  Those of \code{\link{moran_test}} (\code{variables} and \code{p.adjust}
  included), with Geary's C for Moran's I:
  \verb{'x' is constant: Geary's C is undefined} and \verb{the variance of C
  under \%s needs at least \%d points with neighbours; 'W' has \%d} (4 under
  randomisation, 2 under normality). The warnings are those of
  \code{\link{moran_test}}, with \verb{the variance of C is negative};
  with \code{group}, also those of \code{\link{moran_test}} for a group
  and a \code{W} that links two groups.
}
\seealso{
  \code{\link{moran_test}}, \code{\link{moran_mc}};
  \code{\link[spdep]{geary.test}} for the same test on \pkg{spdep}'s
  weights lists.
}
\examples{
# Earthquakes off Fiji: magnitude, neighbours within 1 degree.
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
geary_test(quakes$mag, W)
geary_test(quakes[, c("depth", "mag")], W, randomisation = FALSE)

# Two overlapping tissue sections, each tested on its own.
set.seed(3)
cells <- data.frame(x = runif(200, 0, 100), y = runif(200, 0, 100),
                    section = rep(c("A", "B"), each = 100))
Wg <- spatial_weights(cells, 15, group = "section")
geary_test(cbind(signal = cells$x / 20 + rnorm(200), noise = rnorm(200)), Wg,
           group = cells$section, p.adjust = "BH")
}
\keyword{spatial}
\keyword{htest}
