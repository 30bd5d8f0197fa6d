\name{local_g}
\alias{local_g}
\title{Getis-Ord's Gi of every point, with a permutation test and hot spots}
\description{
  Getis-Ord's Gi tells where high or low values gather: for each point, the
  weighted mean of its neighbours' values against that of all the other
  points. Without permutations the z-values are those of \pkg{spdep}'s
  \code{localG(x, mat2listw(W, style = "W"), zero.policy = TRUE)}. With
  \code{nsim} permutations each point also gets the conditional
  permutation test of \code{\link{local_moran}}, from the same draws, and
  every point a cluster: \code{"High"} (a hot spot) or \code{"Low"} where it
  is significant.
}
\usage{
local_g(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none",
        alpha = 0.05, variables = "columns", star = FALSE, group = NULL)
}
\arguments{
  \item{x, W, nsim, alternative, p.adjust, alpha, variables}{as for
    \code{\link{local_moran}}.}
  \item{star}{\code{FALSE} (the default) for Gi, each point's neighbours
    without the point; \code{TRUE} for Gi*, the point counted among its own
    neighbours with the weight of its nearest neighbour (the largest weight
    of its row); a number in (0, 1) for Gi* with the point given that share
    of its row. See Details.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it, whose \code{W} links no two
    groups. Each group is then read as if tested alone: see
    \sQuote{Several samples}.}
}
\details{
  The rows of \code{W} with neighbours are standardised to sum to one. With
  \eqn{l_i}{l[i]} the lag \eqn{\sum_j w_{ij} x_j}{sum(w[i, j] x[j])} and
  \eqn{S} the sum of \code{x},
  \eqn{G_i = l_i / (S - x_i)}{G[i] = l[i] / (S - x[i])}. Its expectation
  and variance are those under a random draw of the neighbours' values from
  the other \eqn{n - 1} points, as in \pkg{spdep}; they are computed from
  the deviations of \code{x} from its mean, so that a shift of \code{x}
  leaves the z-values as they are.

  The permutation test, its p-values and its draws are those of
  \code{\link{local_moran}}: the same seed gives both statistics the same
  simulated neighbours. A point is \code{"High"} when its Gi exceeds its
  expectation (a positive \code{Z.Gi}), \code{"Low"} otherwise;
  \code{"Not significant"} and \code{"Isolated"} as in
  \code{\link{local_moran}}.

  \strong{Gi*.} With \code{star}, a diagonal of \code{W} is left out and
  each point with neighbours takes its own place among them: with
  \code{star = TRUE} its weight is the largest of its row, and the row is
  standardised again, so that its share of the row is \eqn{s_i =
  a_i / (r_i + a_i)}{s[i] = a[i] / (r[i] + a[i])} for \eqn{a_i}{a[i]} the
  largest weight and \eqn{r_i}{r[i]} the row sum; a number \eqn{s} in (0,
  1) gives every point that share, the others' weights scaled by
  \eqn{1 - s}. The nearest neighbour's weight is chosen because, for the
  inverse-distance weights of \code{\link{spatial_weights}}, the point's
  distance to itself is zero and its own weight would be infinite: it is
  weighted as if it stood at the distance of its nearest neighbour, never
  more than any neighbour, and for binary weights it counts as one more
  neighbour, as \pkg{spdep}'s \code{include.self()} makes it. Then
  \eqn{G^*_i = (s_i x_i + (1 - s_i) l_i) / S}{G*[i] = (s[i] x[i] + (1 -
  s[i]) l[i]) / S}, its moments and z-value those of \pkg{spdep}'s
  \code{localG()} on the weights list of that W* with its
  \code{"self.included"} attribute set (the attribute that
  \code{include.self()} sets, and by which \code{localG()} computes Gi*).
  The columns are then named \code{G*i}, \code{E.G*i}, ... as
  \pkg{spdep} names them. The permutations keep each point's own value in
  its place and draw its neighbours' values from the other points, as for
  Gi; points without neighbours stay \code{"Isolated"}.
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
  For a vector \code{x}, a data frame with a row per point (row names from
  \code{W}'s) and the columns
  \item{Gi, E.Gi, Var.Gi}{Getis-Ord's Gi, its expectation and variance.}
  \item{Z.Gi}{its z-value, \pkg{spdep}'s \code{localG()}.}
  \item{Pr(z != E(Gi))}{the normal p-value under \code{alternative}.}
  \item{E.Gi Sim, Var.Gi Sim, Z.Gi Sim, Pr(z != E(Gi)) Sim, Pr(folded) Sim}{with
    \code{nsim > 0}: the moments of the simulated Gi, the deviate of the
    observed one from them, and the permutation and folded p-values.}
  \item{cluster}{a factor with levels \code{"High"}, \code{"Low"},
    \code{"Not significant"} and \code{"Isolated"}.}
  With \code{star}, the same columns for G*i.
  For a matrix or data frame \code{x}, a list of such data frames named by
  the columns.
}
\section{Under a future plan}{
  As for \code{\link{local_moran}}: under a plan of more than one worker
  the permutations of enough work are split among the workers, with
  results \code{identical()} to those of one process for the same seed.
}
\section{Errors}{
  Those of \code{\link{local_moran}}, with \verb{Getis-Ord's Gi} (or
  \verb{Getis-Ord's Gi*}) for the statistic; a \code{star} other than
  \code{TRUE}, \code{FALSE} or a number between 0 and 1 is an error of class
  \code{quorvex_error_argument}.
}
\seealso{
  \code{\link{local_moran}}; \code{\link[spdep]{localG}} and
  \code{\link[spdep]{localG_perm}} for the same statistics on \pkg{spdep}'s
  weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
set.seed(1)
res <- local_g(quakes$depth, W, nsim = 499)
head(res)
table(res$cluster)
}
\keyword{spatial}
\keyword{htest}
