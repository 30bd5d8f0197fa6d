\name{local_geary}
\alias{local_geary}
\title{Local Geary's c of every point, with a permutation test and clusters}
\description{
  Local Geary's c tells how much each point differs from its neighbours:
  \eqn{c_i = \sum_j w_{ij} (z_i - z_j)^2}{c[i] = sum(w[i, j] (z[i] - z[j])^2)}
  on the row-standardised \code{W}, small where a point is like its
  neighbours (positive association), large where it is unlike them. The
  statistic is that of \pkg{spdep}'s
  \code{localC(x, mat2listw(W, style = "W"))}, of one variable or, with
  \code{multivariate = TRUE}, of all the columns of \code{x} at once. Each
  point gets its expectation and variance under the conditional
  permutation, and with \code{nsim} permutations the conditional
  permutation test of \code{\link{local_moran}}, from the same draws, and a
  cluster after GeoDa's and \pkg{spdep}'s groups.
}
\usage{
local_geary(x, W, nsim = 999, alternative = "two.sided", p.adjust = "none",
            alpha = 0.05, variables = "columns", multivariate = FALSE,
            group = NULL)
}
\arguments{
  \item{x, W, nsim, alternative, p.adjust, alpha, variables}{as for
    \code{\link{local_moran}}; \code{nsim} is 999 by default. For
    \code{alternative}, \code{"greater"} is a \eqn{c_i} greater than its
    expectation (a point unlike its neighbours), \code{"less"} one smaller
    (a point like them).}
  \item{multivariate}{\code{FALSE} (the default) for a test of each column
    of \code{x}; \code{TRUE} for one test of all of them, the statistic the
    mean of the columns' \eqn{c_i}, as \pkg{spdep}'s \code{localC()} of a
    matrix. \code{x} must then have no constant column.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it, whose \code{W} links no two
    groups. Each group is then read as if tested alone: see
    \sQuote{Several samples}.}
}
\details{
  Each variable is standardised as \pkg{spdep}'s \code{localC()}
  standardises it: \eqn{z = (x - \bar x) / s}{z = (x - mean(x)) / sd(x)},
  the standard deviation of divisor \eqn{n - 1}. The rows of \code{W} with
  neighbours are standardised to sum to one, with \eqn{W_i}{Wi} and
  \eqn{W_{i2}}{Wi2} the sums of a row's weights and of their squares.

  \strong{Moments.} Under the conditional permutation, the point keeps its
  value and its \eqn{k_i}{k[i]} neighbours take values drawn without
  replacement from the \eqn{N = n - 1} others. With \eqn{g_j}{g[j]} the mean
  over the variables of \eqn{(z_i - z_j)^2}{(z[i] - z[j])^2}, and
  \eqn{\mu}{mu} and \eqn{\sigma^2}{sigma^2} its mean and variance over the
  others, \eqn{E(c_i) = W_i \mu}{E(c[i]) = Wi mu} and
  \eqn{Var(c_i) = \sigma^2 (N W_{i2} - W_i^2) / (N - 1)}{Var(c[i]) = sigma^2
  (N Wi2 - Wi^2) / (N - 1)}: the exact moments of that permutation, from
  the power sums of the variables. \pkg{spdep} gives only the moments of
  its simulations (\code{localC_perm()}), which these estimate.

  \strong{Permutations.} \eqn{c_i = z_i^2 W_i - 2 z_i l_i(z) + l_i(z^2)}{
  c[i] = z[i]^2 Wi - 2 z[i] lag[i](z) + lag[i](z^2)}, so that the simulated
  \eqn{c_i}{c[i]} come from the simulated lags of \eqn{z} and \eqn{z^2}
  from the same draws, those of \code{\link{local_moran}}: the same seed
  gives all local statistics the same simulated neighbours. The columns
  \code{E.Ci Sim} and \code{Var.Ci Sim} are the mean and variance of the
  simulated \eqn{c_i}{c[i]}.

  \strong{Clusters.} A point is significant where its p-value (the
  permutation one with \code{nsim > 0}, else the normal one of
  \code{Z.Ci}), adjusted by \code{p.adjust}, is at most \code{alpha}. For
  one variable, as GeoDa and \pkg{spdep} group them: a significant point
  with \eqn{c_i}{c[i]} below its expectation is \code{"High-High"} where
  \eqn{z_i}{z[i]} and its lag are above zero, \code{"Low-Low"} where both
  are at most zero, \code{"Other Positive"} otherwise; one above it is
  \code{"Negative"}. For all variables at once, \code{"Positive"} below the
  expectation and \code{"Negative"} above it. Points without neighbours are
  \code{"Isolated"}.
  \strong{Several samples.} With \code{group}, each variable is centred
  and scaled within each group (its mean, its sum of squares and the
  number of points, in every moment, are those of the point's group), and
  a point's permutations draw its neighbours' values from the other
  points of its own group only; the clusters are then found as without
  groups, the p-values adjusted over all points. Each group's rows are
  those of the test of its points alone, \code{W[g == k, g == k]}, the
  loop a user would write; with permutations, also their draws, where
  the loop sets the seed once before it and takes the groups in the order
  of their levels (each group draws its table of permutations in turn, a
  group without any point with neighbours none). A \code{W} that links
  points of two groups is an error that names a pair of them (of class
  \code{"quorvex_error_W"}); a point whose group is \code{NA} is an error
  that names it (\code{"quorvex_error_points"}). A variable that is
  constant within some groups only has \code{NaN} statistics at their
  points. A group of one point is an island (\code{"Isolated"}).
}
\value{
  For a vector \code{x}, or \code{multivariate = TRUE}, a data frame with a
  row per point (row names from \code{W}'s) and the columns
  \item{Ci, E.Ci, Var.Ci}{local Geary's c, its expectation and variance.}
  \item{Z.Ci}{its z-value.}
  \item{Pr(z != E(Ci))}{the normal p-value under \code{alternative}.}
  \item{E.Ci Sim, Var.Ci Sim, Z.Ci Sim, Pr(z != E(Ci)) Sim, Pr(folded) Sim}{with
    \code{nsim > 0}: the moments of the simulated c, the deviate of the
    observed one from them, and the permutation and folded p-values.}
  \item{cluster}{a factor of the groups above, \code{"Not significant"} and
    \code{"Isolated"}.}
  For a matrix or data frame \code{x}, a list of such data frames named by
  the columns, those of constant columns NA with a warning.
}
\section{Under a future plan}{
  As for \code{\link{local_moran}}: under a plan of more than one worker
  the permutations of enough work are split among the workers, with
  results \code{identical()} to those of one process for the same seed.
}
\section{Errors}{
  Those of \code{\link{local_moran}}, with \verb{local Geary's c} (or
  \verb{multivariate local Geary's c}) for the statistic; fewer than 3
  points (class \code{quorvex_error_W}); a constant column with
  \code{multivariate = TRUE} (class \code{quorvex_error_x}); a
  \code{multivariate} other than \code{TRUE} or \code{FALSE} (class
  \code{quorvex_error_argument}).
}
\seealso{
  \code{\link{local_moran}}, \code{\link{geary_test}};
  \code{\link[spdep]{localC}} and \code{\link[spdep]{localC_perm}} for the
  same statistic on \pkg{spdep}'s weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
set.seed(1)
res <- local_geary(quakes$depth, W, nsim = 499)
head(res)
table(res$cluster)
both <- local_geary(quakes[, c("depth", "mag")], W, nsim = 499, multivariate = TRUE)
table(both$cluster)
}
\keyword{spatial}
\keyword{htest}
