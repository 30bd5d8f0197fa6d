\name{join_counts}
\alias{join_counts}
\title{Join counts of every pair of categories, with a permutation test}
\description{
  Counts, for each pair of categories of a factor, the links of \code{W}
  that join a point of the one to a point of the other (the same category
  twice included: \code{"A:A"}, \code{"A:B"}, \ldots), and tests each
  count against its expectation when the categories are dealt to the
  points at random without replacement: the joins, expectations and
  variances of \pkg{spdep}'s
  \code{joincount.multi(x, mat2listw(W, style = "B"))}. With \code{nsim}
  permutations every pair is also tested against the joins of the same
  permutations, as the neighbourhood-enrichment tables of spatial omics
  report it.
}
\usage{
join_counts(x, W, nsim = 0, binary = TRUE, alternative = "greater",
            p.adjust = "none")
}
\arguments{
  \item{x}{the category of each point, in the order of the rows of
    \code{W}: a factor, or a character or logical vector (taken as
    \code{factor(x)}); no \code{NA}. A numeric vector is refused: pass
    \code{factor(x)} to read numbers as categories.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{rcpp_spatial_weights}}, or a
    matrix of the \pkg{Matrix} package, such as that of
    \code{\link{spatial_weights}(sparse = TRUE)}; spdep's lists, or
    weights in parts (\code{\link{weights_parts}}), joined into their
    sparse W in this process, where it fits.}
  \item{nsim}{the number of permutations: 0 (the default) for none, or a
    whole number.}
  \item{binary}{\code{TRUE} (the default): each non-zero weight of
    \code{W} is a link of weight 1; \code{FALSE}: the weights of \code{W}
    as given.}
  \item{alternative}{\code{"greater"} (the default: more joins than
    expected), \code{"less"} or \code{"two.sided"}; a unique abbreviation
    will do.}
  \item{p.adjust}{\code{"none"} (the default) or a method of
    \code{\link[stats]{p.adjust}}, for columns \code{p.adjusted} (and
    \code{perm_p.adjusted}) adjusted over the rows.}
}
\details{
  \strong{Which W.} The joins are counted on the links of \code{W}: with
  \code{binary = TRUE} every non-zero entry is a join of weight 1 (the
  row-standardised inverse distances of \code{\link{rcpp_spatial_weights}}
  become the links within the threshold, \pkg{spdep}'s style \code{"B"} of
  \code{(W != 0) * 1}); with \code{binary = FALSE}, the weights as given
  (style \code{"B"} of \code{W} itself, which keeps its weights). Each
  unordered pair of points is counted once, as \pkg{spdep} counts it: the
  joins of the pair of categories \eqn{(a, b)} are half the sum of
  \eqn{w_{ij}}{w[i, j]} over the ordered pairs of points \eqn{(i, j)} of
  categories \eqn{a} and \eqn{b} either way round; for a symmetric binary
  \code{W}, the number of links. A link that \code{W} holds one way only
  counts half; a point that is its own neighbour joins its category to
  itself with half its weight.

  \strong{Moments.} With \eqn{n} points, \eqn{n_a}{n[a]} of them of
  category \eqn{a}, and \code{W}'s constants \eqn{S_0}{S0},
  \eqn{S_1}{S1} and \eqn{S_2}{S2} (of the weights as counted), the
  expectation of the same joins is
  \eqn{S_0 n_a (n_a - 1) / (2 n (n - 1))}{S0 n[a] (n[a] - 1) / (2 n (n - 1))}
  and of the joins of two categories
  \eqn{S_0 n_a n_b / (n (n - 1))}{S0 n[a] n[b] / (n (n - 1))}; the
  variances are Cliff and Ord's for sampling without replacement, as
  \code{spdep::joincount.multi()} computes them. \eqn{n} counts every
  point, those without neighbours too, since the categories are dealt over
  all of them: on a \code{W} with such points the result is that of
  \code{joincount.multi(..., zero.policy = TRUE, adjust.n = FALSE)}
  (\pkg{spdep}'s default \code{adjust.n = TRUE} counts only the points with
  neighbours in \eqn{n} but all points in the \eqn{n_a}{n[a]}). The
  deviate is \code{(joins - expectation) / sqrt(variance)}, \code{NA} where
  the variance is zero (a category of one point has no same joins), with a
  warning where it is negative. Levels of \code{x} that no point takes are
  dropped; the others keep their order, which is the order of the rows.
  \pkg{spdep}'s row \code{"Jtot"} (all joins of different categories) is
  not given.

  \strong{Permutations.} Each simulation permutes the categories over the
  points and counts the joins of every pair at once, from the links as an
  edge list and one \code{\link{tabulate}} of their pairs of categories
  (with \code{binary = FALSE} and more than eight distinct weights, one
  \code{\link{rowsum}}, some four times slower). The permutation mean and
  standard deviation of each pair's joins give the deviate
  \code{(joins - perm_mean) / perm_sd}. The p-value of \code{"greater"} is
  \eqn{(k + 1) / (m + 1)}{(k + 1) / (m + 1)}, with \eqn{k} the simulations
  whose joins are at least the observed ones and \eqn{m} = \code{nsim}, so
  that it is never below \eqn{1 / (m + 1)}{1 / (m + 1)}; that of
  \code{"less"} counts those at most the observed ones, and
  \code{"two.sided"} is twice the smaller of the two, at most 1. At
  100,000 points with 30 neighbours each, 999 permutations of a factor of
  10 categories take about 1.6 times one \code{\link{moran_mc}} of 999
  permutations on the same \code{W} (\file{bench/toolbox.md}).

  Without a \pkg{future} plan, each permutation is one call of
  \code{sample.int(n)} from the session's generator, in turn, as
  \code{\link{moran_mc}} draws them. Under a plan, and for work large
  enough to split, the simulations come in blocks whose size depends on
  \eqn{n} alone, each drawn from its own L'Ecuyer-CMRG stream, as in
  \code{\link{moran_mc}}: the same seed gives the same result under any
  plan and any number of workers, but not the draws without a plan.
}
\value{
  A data frame with a row for each pair of categories \eqn{a \le b}{a <= b}
  in the order of the levels, named \code{"a:b"}:
  \item{from, to}{the two categories.}
  \item{joins}{the joins of the pair.}
  \item{expectation, variance}{their moments under random labelling.}
  \item{statistic}{the standard deviate.}
  \item{p.value}{its normal p-value under \code{alternative}, then
    \code{p.adjusted} when \code{p.adjust} names a method.}
  With \code{nsim > 0}, after them: \code{perm_mean} and \code{perm_sd}
  (the mean and standard deviation of the simulated joins),
  \code{perm_statistic} (the deviate from them, \code{NA} where they do not
  vary), \code{perm_p.value} and, when \code{p.adjust} names a method,
  \code{perm_p.adjusted}.
}
\section{Errors}{
  Each error has a class of the package (see \code{\link{quorvex_conditions}}).
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{x} numeric \tab \verb{'x' is numeric: the join counts take categories, ...; use factor(x) to read numbers as categories} \cr
    \code{x} not a factor, character or logical vector \tab \verb{'x' must be a factor, a character or a logical vector} \cr
    \code{x} a matrix or data frame \tab \verb{'x' must be a vector of categories, not a matrix or data frame} \cr
    \code{NA} in \code{x} \tab \verb{'x' has NA values} \cr
    fewer than two categories \tab \verb{'x' has one category ("A"): the join counts need at least two} \cr
    \code{x} and \code{W} of different sizes \tab \verb{'x' has \%d values but 'W' has \%d rows} \cr
    fewer than 4 points \tab \verb{the variance of the join counts needs at least 4 points; 'x' has \%d} \cr
    \code{W} without a non-zero entry \tab \verb{'W' has no links: the join counts are all zero} \cr
    \code{W}'s shape or entries \tab as in \code{\link{moran_test}} \cr
    \code{nsim}, \code{binary}, \code{alternative}, \code{p.adjust} \tab the message that names the argument
  }
}
\seealso{
  \code{\link[spdep]{joincount.multi}}, \code{\link[spdep]{joincount.test}}
  and \code{\link[spdep]{joincount.mc}} for the tests on \pkg{spdep}'s
  weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
depth <- cut(quakes$depth, c(0, 150, 400, 700), labels = c("shallow", "middle", "deep"))
join_counts(depth, W)

# With 499 permutations, the p-values adjusted over the six pairs.
set.seed(1)
join_counts(depth, W, nsim = 499, p.adjust = "holm")
}
\keyword{spatial}
\keyword{htest}
