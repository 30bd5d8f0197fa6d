\name{bivariate_moran}
\alias{bivariate_moran}
\title{Bivariate Moran's I and Lee's L of pairs of features}
\description{
  For every feature of \code{x} and every feature of \code{y} (genes, say,
  for co-localisation or ligands and receptors), the bivariate Moran's I
  and Lee's L on a square matrix of spatial weights, as two matrices; with
  \code{nsim} and \code{pairs}, permutation tests of the pairs named. The
  statistics are those of \pkg{spdep}'s \code{moran_bv()} and \code{lee()}
  on \code{as_listw(W)}.
}
\usage{
bivariate_moran(x, W, y = x, variables = "columns", nsim = 0, pairs = NULL,
                alternative = "greater", group = NULL)
}
\arguments{
  \item{x, y}{the features: numeric vectors, matrices, data frames or
    matrices of the \pkg{Matrix} package (a \code{"dgCMatrix"} of counts,
    say), as \code{\link{moran_test}} takes them, with one row a point
    (or one column a point with \code{variables = "rows"}). \code{y}
    defaults to \code{x}: every pair of its features.}
  \item{W}{a square matrix of non-negative, finite weights, dense or
    sparse, as in \code{\link{moran_test}}, or weights in parts (a
    \code{"weights_parts"} of \code{spatial_weights(parts = )}): the lags
    of the features are then taken part by part, in the futures of a plan's
    workers (in this process without a plan), each sent the manifest, the
    reciprocals of W's row sums and the features it lags, and sending back
    its points' lags; for an \code{x} that is not a sparse matrix, the
    products of its features with the lags are shared out too, each part
    sending back the sums over its points (a matrix of a row a feature of
    \code{x}); those of a sparse \code{x}, and the permutations, stay in
    this process. The results are those of \code{collect_weights(W)} to a
    relative \eqn{10^{-12}}.}
  \item{variables}{\code{"columns"} (the default) when the features of
    \code{x} and \code{y} are their columns, \code{"rows"} when they are
    their rows (genes by cells).}
  \item{nsim}{0 (the default) for the matrices of all pairs; a whole
    number of permutations for the tests of \code{pairs}.}
  \item{pairs}{with \code{nsim}: a two-column character matrix (or data
    frame), each row the name of a feature of \code{x} and of one of
    \code{y}.}
  \item{alternative}{for the permutation tests: \code{"greater"} (the
    default), \code{"less"} or \code{"two.sided"}.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it. Each group is then tested alone, on its block of \code{W} and its
    points' values of \code{x} and \code{y}.}
}
\details{
  With \eqn{w_{ij}}{w[i, j]} the weights with each row that has neighbours
  divided by its sum, \eqn{m} the number of points with neighbours,
  \eqn{N} the number of all points and \eqn{a}, \eqn{b} the deviations of
  two features from their means over all points,
  \deqn{I_{ab} = \frac{\sum_i a_i \sum_j w_{ij} b_j}{\sqrt{\sum_i a_i^2 \sum_i b_i^2}}, \qquad
        L_{ab} = \frac{N}{m} \frac{\sum_i (\sum_j w_{ij} a_j)(\sum_j w_{ij} b_j)}{\sqrt{\sum_i a_i^2 \sum_i b_i^2}}.}{I[a, b] = sum(a * (w b)) / sqrt(sum(a^2) sum(b^2)),   L[a, b] = (N / m) sum((w a) * (w b)) / sqrt(sum(a^2) sum(b^2)).}
  \eqn{I_{ab}}{I[a, b]} is \code{spdep::moran_bv(a, b, listw)}'s statistic
  (which scales both features first, and needs every point to have
  neighbours), \eqn{L_{ab}}{L[a, b]} is \code{spdep::lee(a, b, listw, N)$L}
  (its \eqn{S_2}{S2}, the sum of the squared row sums, is \eqn{m}). I is
  not symmetric in \eqn{a} and \eqn{b}: it weighs \eqn{a} against the
  spatial lag of \eqn{b}. L is symmetric; \eqn{L_{aa}}{L[a, a]} is Lee's
  spatial smoothing scalar of \eqn{a}.

  The matrices come from a product of \eqn{W} with the features of
  \code{y}, a batch at a time, one of \eqn{W}'s transpose with their lags,
  and the products of those with the features of \code{x}; a sparse
  \code{x} is centred through its sums and multiplied as one sparse matrix
  with a row a feature (its non-zero entries copied once), a sparse
  \code{y} is made dense a batch of features at a time. At 50,000 points
  with 29 neighbours each, all pairs of 500 features at 10 \% density took
  3.25 s, 3.15 times one \code{\link{moran_test}} of them
  (\file{bench/features.md}): beyond the product with \code{W} that the
  test takes too, the product of the transpose with the lags and the
  products of the sparse features with both.

  The permutation tests permute the points once a simulation for every
  feature of the pairs (both features of a pair move together, as in
  \code{moran_bv()}), in the order in which \code{\link{moran_mc}} draws
  them, and rank the observed I and L of each pair among theirs (ties
  averaged), with \code{moran_mc}'s p-values. A constant feature gets
  \code{NA}, with a warning.
}
\value{
  With \code{nsim = 0}, a list of two matrices, \code{I} and \code{L}, a
  row a feature of \code{x} and a column one of \code{y}, named after
  them (\code{"V1"}, \ldots for unnamed ones). With \code{nsim}, a data
  frame with a row a pair: \code{x}, \code{y}, \code{I},
  \code{I.p.value}, \code{L} and \code{L.p.value}.

  With \code{group}, a data frame of a row per group and pair of
  features, \code{group} first: without permutations, the columns
  \code{x}, \code{y}, \code{I} and \code{L}, the entries of the group's
  matrices (all pairs, x's features varying fastest); with them, those of
  the pairs' permutation tests. Each group's rows are those of its points
  alone, draws included when the seed is set once before the loop over
  the groups in the order of their levels. A \code{W} that links two
  groups is an error that names a pair of points.
}
\section{Errors}{
  Those of \code{\link{moran_test}} for \code{x}, \code{y} and \code{W}, of
  the same classes, each naming the argument it checks (\verb{'y' has \%d
  rows but 'W' has \%d rows}); and \verb{'nsim' must be a whole number of
  at least 0}, \verb{'pairs' must be given with 'nsim'}, \verb{'pairs'
  chooses the pairs of the permutation tests, which run only with 'nsim' >
  0} (\code{pairs} without \code{nsim}),
  \verb{'pairs' must be a two-column matrix of the names of features of 'x' and 'y'},
  \verb{'pairs' names features that 'x' or 'y' does not have: \%s}, and
  \verb{the bivariate Moran's I needs at least one point with neighbours; 'W' has 0}.
}
\seealso{
  \code{\link{moran_test}} for the test of each feature alone;
  \code{\link[spdep]{moran_bv}} and \code{\link[spdep]{lee}}.
}
\examples{
set.seed(1)
xy <- matrix(runif(400), 200)
W <- spatial_weights(xy, 0.15, sparse = TRUE)
x <- cbind(a = xy[, 1] + rnorm(200, sd = 0.1), b = xy[, 1] + rnorm(200, sd = 0.1),
           c = rnorm(200))
res <- bivariate_moran(x, W)
round(res$I, 3)
round(res$L, 3)
bivariate_moran(x, W, nsim = 99, pairs = cbind(c("a", "a"), c("b", "c")))
}
\keyword{spatial}
