\name{local_join_counts}
\alias{local_join_counts}
\title{Local join counts of binary variables, with a permutation test}
\description{
  For a variable of 0 and 1 (or \code{FALSE} and \code{TRUE}), the local
  join count of a point that is 1 is the number of its neighbours that are
  1 too: a point among many 1s is part of a cluster of a rare event. Each of
  \code{W}'s links counts once, whatever its weight, as \pkg{spdep}'s
  \code{local_joincount_uni()} counts on a weights list of style
  \code{"B"}. With a second variable \code{y}, the bivariate counts of
  \pkg{spdep}'s \code{local_joincount_bv()}. Each point gets the moments
  of its count under the conditional permutation and, with \code{nsim}
  permutations, the conditional permutation test of
  \code{\link{local_moran}}, from the same draws.
}
\usage{
local_join_counts(x, W, y = NULL, nsim = 999, alternative = "two.sided",
                  p.adjust = "none", alpha = 0.05, variables = "columns", group = NULL)
}
\arguments{
  \item{x}{a logical vector or a numeric one of 0 and 1, one value per
    point; or a matrix or data frame of such variables (a column each, or a
    row each with \code{variables = "rows"}), a matrix of the Matrix
    package among them.}
  \item{W}{as for \code{\link{local_moran}}: its non-zero entries are the
    links, each of weight 1. Weights in parts (\code{\link{weights_parts}})
    are joined into their sparse W in this process, where it fits.}
  \item{y}{\code{NULL} (the default), or a second binary variable, or one
    for each of \code{x}'s: see Details.}
  \item{nsim, alternative, p.adjust, alpha, variables}{as for
    \code{\link{local_moran}}; \code{nsim} is 999 by default.
    \code{"greater"} asks whether a point has more joins than chance would
    give it, the question of a cluster; \code{"two.sided"} (the default,
    as in \pkg{spdep}) asks for more or fewer.}
  \item{group}{\code{NULL}, or a group of points each, as for
    \code{\link{local_moran}}: the 1s, the points and the permutations of
    each point are then those of its own group.}
}
\details{
  \strong{The counts.} With \eqn{a} the variable whose 1s are counted at
  the point and \eqn{b} the one counted at its neighbours, the count of a
  point is \eqn{a_i \sum_j b_j}{a[i] sum(b[j])}, the sum over its links.
  For one variable \eqn{a = b = x}, the joins of 1s (column \code{BB}).
  With \code{y}, as in \pkg{spdep} and GeoDa, the data choose the case:
  where some point is 1 in both, co-location, \eqn{a = b = x y}: both at
  the point and both at the neighbour (column \code{CLC}); where none is,
  the bivariate join count, \eqn{a = x} and \eqn{b = y}: \code{x} at the
  point, \code{y} at its neighbours (column \code{BJC}). (\pkg{spdep}
  takes that case only where every point is 1 in exactly one of them;
  here points that are 1 in neither take part as 0s of both.) Several
  variables of one call must all be of one case.

  \strong{Moments.} Under the conditional permutation a point keeps its
  value and its \eqn{k_i}{k[i]} neighbours take values drawn without
  replacement from the \eqn{n - 1} others, of which a share \eqn{p} is 1
  (the 1s of \eqn{b} less the point's own). The count is then
  hypergeometric, \eqn{E = k_i p}{E = k[i] p} and
  \eqn{Var = k_i p (1 - p) (n - 1 - k_i) / (n - 2)}{Var = k[i] p (1 - p)
  (n - 1 - k[i]) / (n - 2)}, for points with \eqn{a_i = 1}{a[i] = 1} (0 for
  the others). \code{Z.BB} and its normal p-value are a rough guide to a
  count of a few joins; the permutation p-values are the ones to use.

  \strong{Which points are tested.} As in GeoDa and \pkg{spdep}, the
  points with \eqn{a_i = 1}{a[i] = 1} and at least one join: the z-values,
  simulated moments and p-values of the others are \code{NA}, whatever the
  other variables of the call, and \code{p.adjust} counts the tested points
  alone. (A point that is 0 has a count of 0 whatever its neighbours.) The
  permutations draw for the tested points alone, so that they cost in
  proportion to those.

  \strong{Permutations.} The count is \eqn{a_i k_i}{a[i] k[i]} times the lag
  of \eqn{b} on the row-standardised binary \code{W}, so that the
  permutations draw \eqn{b}'s values as \code{\link{local_moran}} draws
  its variable's, from the same table of draws: the p-values, their ties
  (counts are whole numbers and tie often) and the folded p-value are
  those described there. \pkg{spdep}'s \code{local_joincount_uni()} draws
  its neighbours with replacement, and its \code{local_joincount_bv()}
  permutes all points at once, so that their p-values differ from these
  by more than chance where counts are large against the number of 1s.

  \strong{Clusters.} A tested point whose p-value, adjusted, is at most
  \code{alpha} is \code{"High"} where its count exceeds its expectation
  and \code{"Low"} otherwise; the others are \code{"Not significant"},
  points without neighbours \code{"Isolated"}.
}
\value{
  For a vector \code{x}, a data frame with a row per point (row names from
  \code{W}'s) and the columns, \code{BB} standing for \code{CLC} or
  \code{BJC} with \code{y}:
  \item{BB, E.BB, Var.BB}{the count, its expectation and variance.}
  \item{Z.BB}{its z-value (\code{NA}, as the columns below, for the points
    not tested).}
  \item{Pr(z != E(BB))}{the normal p-value under \code{alternative}.}
  \item{E.BB Sim, Var.BB Sim, Z.BB Sim, Pr(z != E(BB)) Sim, Pr(folded) Sim}{with
    \code{nsim > 0}: the mean and variance of the simulated counts, the
    deviate of the observed count from them, the permutation and folded
    p-values.}
  \item{cluster}{a factor with levels \code{"High"}, \code{"Low"},
    \code{"Not significant"} and \code{"Isolated"}.}
  For a matrix or data frame \code{x}, a list of such data frames named by
  its variables; a variable without 1s (or without 0s) is constant, its
  data frame \code{NA}, with a warning.
}
\section{Under a future plan}{
  As for \code{\link{local_moran}}: results \code{identical()} to those of
  one process for the same seed.
}
\section{Errors}{
  Those of \code{\link{local_moran}} (with \verb{local join count},
  \verb{local co-location join count} or \verb{bivariate local join count}
  for the statistic), and, of class \code{quorvex_error_x}:
  \tabular{ll}{
    \code{x} a factor or text \tab \verb{'x' must be logical or numeric of 0 and 1: a factor or text of categories goes to join_counts()} \cr
    values other than 0 and 1 \tab \verb{'x' must be 0 or 1 (or TRUE or FALSE)}, with the columns that have them \cr
    no 1 anywhere \tab \verb{'x' has no 1s: its local join counts are all zero} \cr
    variables of both cases \tab \verb{'x' and 'y' are both 1 at some point for ... but never for ...} \cr
  }
  and fewer than 3 points (class \code{quorvex_error_W}).
}
\seealso{
  \code{\link{join_counts}} for the joins of every pair of categories over
  all of \code{W}; \code{\link{local_moran}};
  \code{\link[spdep]{local_joincount_uni}} and
  \code{\link[spdep]{local_joincount_bv}} for the same counts on
  \pkg{spdep}'s weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
deep <- quakes$depth > 500
set.seed(1)
res <- local_join_counts(deep, W, nsim = 499, alternative = "greater")
head(res)
table(res$cluster)
# Strong quakes next to deep ones (no quake is both)
strong <- quakes$mag >= 5 & !deep
table(local_join_counts(strong, W, y = deep, nsim = 499)$cluster)
}
\keyword{spatial}
\keyword{htest}
