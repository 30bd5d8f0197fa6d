\name{moran_mc}
\alias{moran_mc}
\title{Permutation test of Moran's I on a weights matrix, of one variable or of many}
\description{
  Tests a variable for global spatial autocorrelation by permuting its
  values over the points: Moran's I of the variable is ranked among the
  statistics of \code{nsim} random permutations. The result is that of
  \pkg{spdep}'s
  \code{moran.mc(x, mat2listw(W, style = "W"), nsim, zero.policy = TRUE)}:
  with the same seed, the same permutations, statistics, rank and p-value.
  Many variables (a matrix, a data frame, a matrix of the \pkg{Matrix}
  package) share the permutations: each simulation permutes the points
  once for all of them.
}
\usage{
moran_mc(x, W, nsim, alternative = "greater", variables = "columns",
         p.adjust = "none", group = NULL)
}
\arguments{
  \item{x}{a numeric vector (integers included) with one finite value per
    point, in the order of the rows of \code{W}; not constant. Or many
    variables, as \code{\link{moran_test}} takes them: a numeric matrix
    or data frame, or any matrix of the \pkg{Matrix} package that holds
    doubles, sparse or dense.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{rcpp_spatial_weights}}, or a
    matrix of the \pkg{Matrix} package that holds doubles. Or weights in
    parts (a \code{"weights_parts"} of \code{spatial_weights(parts = )}):
    the draws are then those of the dgCMatrix \code{collect_weights(W)},
    with or without a plan, and each product of the permuted variables with
    W is taken part by part, by the process that draws the block of
    simulations, which reads the parts itself and is sent the manifest, the
    reciprocals of W's row sums and the variables; the statistics equal
    those of the dgCMatrix W to a relative \eqn{10^{-12}}.}
  \item{nsim}{the number of permutations: a whole number, at least 1 and at
    most the number of orders of the values, \code{factorial(length(x))}.}
  \item{alternative}{\code{"greater"} (the default), \code{"less"} or
    \code{"two.sided"}; a unique abbreviation will do.}
  \item{variables}{\code{"columns"} (the default) or \code{"rows"}: where
    a matrix \code{x} holds its variables, as in \code{\link{moran_test}}.}
  \item{p.adjust}{\code{"none"} (the default) or a method of
    \code{\link[stats]{p.adjust}}, for a column \code{p.adjusted} of
    the tests of many variables.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it. Each group is then tested alone, on its block of \code{W}, its points
    permuted among themselves.}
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

  \strong{Many variables.} The permutations are drawn as for one
  variable, one \code{sample()} a simulation in turn, and each is applied
  to every variable: a variable's row is the test that the same seed would
  give it alone. The work is cut into blocks of simulations, whose
  permutations (about \eqn{2^{22}}{2^22} integers) are drawn before any
  product, and batches of variables, so that neither changes a result. A
  simulation costs one product of \code{W} with all the permuted
  variables, about what one \code{\link{moran_test}} of them costs. At
  50,000 points with 29 neighbours each, 99 simulations of 20 sparse
  variables took 5.5 s (999 take about a minute); one
  \code{\link{moran_test}} of 500 variables takes 0.9 to 1.5 s
  (\file{bench/features.md}), so that 999 simulations of 500 variables
  take some 20 minutes. At 5,000 points, 99 simulations of 20 variables
  took 0.3 s. Rank a few thousand variables with
  \code{\link{moran_test}} first, and permute the few that matter. The
  variables are centred in full (their permutations are dense anyway), a
  batch at a time; a constant one gets \code{NA}, with a warning.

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
  For many variables, a data frame with a row each, in their order:
  \code{variable}, \code{I} (the observed statistic), \code{rank} (its
  rank among the \code{nsim + 1}, ties averaged) and \code{p.value}, and
  \code{p.adjusted} after it when \code{p.adjust} names a method.

  With \code{group}, a data frame of a row per group (and variable):
  \code{group} first, then the columns of a matrix's result (\code{I},
  \code{rank}, \code{p.value}; \code{variable} for a matrix or data
  frame), the p-values adjusted over all the rows. Each group's rows are
  those of \code{moran_mc()} of its points alone, draws included when the
  seed is set once before the loop over the groups in the order of their
  levels (without a future plan, or under one: as each group alone
  draws). A \code{W} that links two groups is an error that names a pair
  of points; a point whose group is \code{NA} is an error that names it.
}
\section{Under a future plan}{
  \strong{The results depend on whether a plan is set.} Without a
  \pkg{future} plan (or under \code{plan(sequential)}), and for work too
  small to split (at \eqn{n}{n} = 5000 with 30 neighbours, 999
  simulations of one variable), the permutations are \pkg{spdep}'s draws,
  as above. For larger work under any other plan, whatever its number of
  workers (one included), the simulations come in blocks of a
  fixed size (about \eqn{2^{22}}{2^22} permuted positions each, so that
  their number depends on \eqn{n} alone), each drawn from its own
  L'Ecuyer-CMRG stream, as \pkg{future.apply}'s \code{future.seed = TRUE}
  makes them: one draw from the session's generator starts them, and the
  session's generator and its kinds are left as they were after it. The
  blocks go in runs to the workers where the work pays for it, and the same
  seed gives the same results under any plan and any number of workers,
  but not \pkg{spdep}'s. The observed statistics do not depend on the
  plan. Each worker needs \pkg{quorvex} installed and is sent the variables
  (\eqn{8 n}{8 n} bytes each) and the prepared \code{W}; it sends back two
  numbers a variable and, for a vector, its simulated statistics.
}
\section{Errors}{
  As in \code{\link{moran_test}}, each error has the class \code{"quorvex_error_x"} for a fault of \code{x} (or \code{y}), \code{"quorvex_error_W"} for one of \code{W} and \code{"quorvex_error_argument"} for any other argument, then \code{"quorvex_error"}, and no call.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{alternative} not one of the three \tab \verb{'alternative' must be one of "greater", "less" and "two.sided"} \cr
    \code{nsim} missing, not a whole number or below 1 \tab \verb{'nsim' must be a whole number of at least 1} \cr
    \code{x} not numeric \tab \verb{'x' must be a numeric vector}
      (\verb{matrix or data frame} for those) \cr
    \code{variables}, \code{p.adjust} or the shape of \code{x} \tab as in \code{\link{moran_test}} \cr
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

# Three variables on the same permutations.
set.seed(1)
moran_mc(quakes[, c("depth", "mag", "stations")], W, 99, p.adjust = "holm")
}
\keyword{spatial}
\keyword{htest}
