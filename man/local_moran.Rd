\name{local_moran}
\alias{local_moran}
\title{Local Moran's I of every point, with a permutation test and clusters}
\description{
  Local Moran's I tells where a variable clusters: for each point, the
  product of its deviation from the mean with the weighted mean of its
  neighbours' deviations. Without permutations the result is that of
  \pkg{spdep}'s
  \code{localmoran(x, mat2listw(W, style = "W"), zero.policy = TRUE)}
  (moments conditional on the point's own value, \code{mlvar = TRUE}). With
  \code{nsim} permutations each point also gets a conditional permutation
  test, and every point a cluster: its quadrant where it is significant.
}
\usage{
local_moran(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none",
            alpha = 0.05, variables = "columns", y = NULL, group = NULL)
}
\arguments{
  \item{x}{a numeric vector with one finite value per point, in the order of
    the rows of \code{W}, not constant; or a numeric matrix or data frame
    with a variable a column.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{spatial_weights}}, or a matrix
    of the \pkg{Matrix} package that holds doubles (a sparse
    \code{"dgCMatrix"} is the fastest). Or weights in parts (a \code{"weights_parts"} of
    \code{spatial_weights(parts = )}): the lags and the permutations are
    then computed part by part, each part read where it lies by the future
    of a plan's worker that tests its points (in this process without a
    plan); the results are those of \code{collect_weights(W)} to a relative
    \eqn{10^{-12}}, the same bits under every plan, and the same seed draws
    the same table of permutations, so that the counts behind the
    permutation p-values are those of the dgCMatrix W; only the simulations'
    means and variances may differ in their last bits, as a part's points
    are taken in batches of their own. Each future is sent the manifest, the
    table of draws and the deviations, lags and orientations of all points,
    and sends back its points' counts, means and variances.}
  \item{nsim}{the number of permutations: a whole number, 0 (the default)
    for none.}
  \item{alternative}{\code{"two.sided"} (the default), \code{"greater"} or
    \code{"less"}; a unique abbreviation will do.}
  \item{p.adjust}{the correction for multiple tests applied to the p-values
    before they are compared with \code{alpha}: one of
    \code{\link[stats]{p.adjust.methods}} (\code{"none"}, the default,
    \code{"holm"}, \code{"fdr"}, ...), over the points with neighbours.}
  \item{alpha}{the level at or below which a point is significant. With
    \code{nsim > 0}, an \code{alpha} below \eqn{1 / (nsim + 1)}, the
    smallest permutation p-value, warns (class
    \code{quorvex_warning_argument}): no point could be significant.}
  \item{variables}{\code{"columns"} (the default) when the variables of a
    matrix \code{x} are its columns; \code{"rows"} when they are its rows
    (genes by cells, as Seurat and Bioconductor objects hold them), a
    column then a point. A unique abbreviation will do.}
  \item{y}{\code{NULL} (the default), or a second variable for the
    bivariate local Moran's I of \code{x} against the lag of \code{y}: a
    vector, or a matrix or data frame (in the orientation of
    \code{variables}) of one variable for all of \code{x}'s or one for
    each, paired in their order. See Details.}
  \item{group}{\code{NULL} (the default), or the group (sample, such as a
    tissue section) of each point: a factor, a character or an integer
    vector with a value per row of \code{W}, as
    \code{\link{spatial_weights}} takes it, whose \code{W} links no two
    groups. Each group is then read as if tested alone: see
    \sQuote{Several samples}.}
}
\details{
  The rows of \code{W} with neighbours are standardised to sum to one.
  With \eqn{z} the deviations of \code{x} from its mean, \eqn{m_2}{m2} =
  \eqn{\sum z^2 / n}{sum(z^2) / n} and \eqn{l_i}{l[i]} the lag
  \eqn{\sum_j w_{ij} z_j}{sum(w[i, j] z[j])},
  \eqn{I_i = z_i l_i / m_2}{I[i] = z[i] l[i] / m2}; its expectation and
  variance are \pkg{spdep}'s, conditional on \eqn{z_i}{z[i]}.

  The permutation test of point \eqn{i} with \eqn{k_i}{k[i]} neighbours
  gives them, in each of \code{nsim} simulations, \eqn{k_i}{k[i]} values
  drawn without replacement from the other \eqn{n - 1} points. The draws
  are one table of \code{nsim} rows, each \code{sample.int(n - 1, kmax)} for
  the largest number of neighbours \code{kmax}, made in turn after
  \code{set.seed()}: point \eqn{i} takes the first \eqn{k_i}{k[i]} of each
  row, its own position standing for point \eqn{n}. The same seed gives the
  same results however the work is cut into batches (the option
  \code{quorvex.local_batch} bounds a batch's simulated lags, \eqn{2^{19}}{2^19}
  by default), and the same for a variable alone or among others. The
  simulated lags of a batch of points are one matrix product of the drawn
  deviations with the points' weights.

  With \eqn{a} the simulations whose \eqn{I_i}{I[i]} is at or above the
  observed one and \eqn{b} those at or below, the p-value is
  \eqn{(a + 1) / (m + 1)}{(a + 1) / (m + 1)} for \code{"greater"} and
  \eqn{(b + 1) / (m + 1)}{(b + 1) / (m + 1)} for \code{"less"}, with
  \eqn{m} = \code{nsim}; \code{"two.sided"} is \pkg{spdep}'s
  \code{Pr(z != E(Ii)) Sim}, twice the smaller tail of the observed rank
  \eqn{r} (ties averaged),
  \eqn{\min(1, 2 \min(r, m + 2 - r) / (m + 1))}{min(1, 2 min(r, m + 2 - r) / (m + 1))}.
  The folded p-value is \eqn{(\min(a, b) + 1) / (m + 1)}{(min(a, b) + 1) / (m + 1)},
  as GeoDa and \pkg{spdep} report it: about twice as many folded p-values
  as two-sided ones fall below a level by chance. Simulated lags within
  \eqn{2^{-40}}{2^-40} of the largest \eqn{|z|} of the observed one count
  as ties with it.

  The cluster of a point is its quadrant, as \pkg{spdep}'s \code{"mean"}
  quadrants: its value against the mean of \code{x} (\code{"High"} above)
  and its lag of \code{x} against the mean of the lags (points without
  neighbours count with a lag of 0), first the value's, then the lag's;
  \code{"Not significant"} when its p-value under \code{alternative} (the
  permutation one when \code{nsim > 0}), adjusted by \code{p.adjust}, is
  above \code{alpha}; \code{"Isolated"} for a point without neighbours.


  \strong{Bivariate.} With \code{y}, as \pkg{spdep}'s
  \code{localmoran_bv()}: \eqn{a} and \eqn{b} the values of \code{x} and
  \code{y} standardised (deviations from the mean over the standard
  deviation of divisor \eqn{n - 1}),
  \eqn{I^{bv}_i = a_i \sum_j w_{ij} b_j}{Ibv[i] = a[i] sum(w[i, j] b[j])}.
  Its expectation and variance are those of the conditional permutation of
  \code{y}: the point's neighbours take, without replacement, values of
  \eqn{b} from the \eqn{N = n - 1} other points, of mean
  \eqn{-b_i / N}{-b[i] / N}, so that
  \eqn{E = -a_i b_i / N}{E = -a[i] b[i] / N} at a point with neighbours
  (\pkg{spdep} gives only
  the moments of its simulations). The permutations draw \code{y}'s values,
  from the same table of draws; the clusters take the quadrant of \code{x}
  against its mean and of the lag of \code{y} against the mean of the lags.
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
  With \code{y}, the same columns for \code{Ibvi}, as \pkg{spdep} names
  them. For a vector \code{x}, a data frame with a row per point (row names from
  \code{W}'s) and the columns
  \item{Ii, E.Ii, Var.Ii, Z.Ii}{local Moran's I, its conditional
    expectation and variance, and its standard deviate.}
  \item{Pr(z != E(Ii))}{the normal p-value under \code{alternative}
    (\code{Pr(z > E(Ii))} for \code{"greater"}, \code{Pr(z < E(Ii))} for
    \code{"less"}).}
  \item{E.Ii Sim, Var.Ii Sim, Z.Ii Sim}{with \code{nsim > 0}: the mean and
    variance of the simulated \eqn{I_i}{I[i]}, and the deviate of the
    observed one from them.}
  \item{Pr(z != E(Ii)) Sim, Pr(folded) Sim}{with \code{nsim > 0}: the
    permutation p-value under \code{alternative}, and the folded one.}
  \item{cluster}{a factor with levels \code{"High-High"}, \code{"Low-Low"},
    \code{"Low-High"}, \code{"High-Low"}, \code{"Not significant"} and
    \code{"Isolated"}.}
  Points without neighbours get \pkg{spdep}'s values (a deviate and
  p-value of \code{NaN}) and \code{NA} from the permutations. For a matrix
  or data frame \code{x}, a list of such data frames named by the columns,
  all from the same draws; a constant column gets \code{NA} throughout,
  with a warning.
}
\section{Under a future plan}{
  Where the user has set a \pkg{future} plan of more than one worker
  (\code{future::plan(multicore)}, \code{multisession}, a \code{cluster}
  of machines, a scheduler through \pkg{future.batchtools}), the
  permutations of enough work (from about ten thousand points with 30
  neighbours and 999 simulations) are split among the workers: the
  batches of points, in the order of their numbers of neighbours, go in
  consecutive runs, three a worker taken in turn as workers come free,
  each sent with the one table of draws (made in this session, as
  without a plan), the deviations of \code{x} and the rows of \code{W} of
  its own points. Each batch is computed as one process computes it, so
  that the results are \code{identical()} to those of one process for
  the same seed, whatever the number of workers. Smaller work stays in
  this session: a plan then costs nothing. The package never sets a plan.
  Each worker needs \pkg{quorvex} installed; it is sent
  \eqn{8 n}{8 n} bytes a variable (the deviations), \eqn{12}{12} bytes for
  each of its points' links, the draws (\eqn{4 \times}{4 x} \code{nsim}
  \eqn{\times}{x} the largest number of neighbours), and sends back
  \eqn{32}{32} bytes for each of its points and variables.

  Progress is reported through \pkg{progressr} where it is installed
  (\code{progressr::handlers()} chooses how it shows, and
  \code{progressr::with_progress()} or \code{handlers(global = TRUE)}
  turns it on), batch by batch, from the workers too; without it an
  interactive session shows a \pkg{cli} bar of the batches, or under a
  plan of the runs as they come back. An interrupt stops this session's
  wait at once; workers that are running finish their runs, whose values
  (and the memory they hold here, about that of their inputs) go when the
  workers are next used. Under a plan of socket workers
  (\code{multisession}, \code{cluster}) an interrupt can still leave a
  worker's connection out of step, so that the next call stops with an
  error that says so; setting the plan again starts afresh.
}
\section{Errors}{
  With \code{y}: a \code{y} of neither one variable nor as many as
  \code{x}, or with a constant column, is an error of class
  \code{quorvex_error_x}; its values are checked as those of \code{x}.

  As in \code{\link{moran_test}}, each error has the class \code{"quorvex_error_x"} for a fault of \code{x} (or \code{y}), \code{"quorvex_error_W"} for one of \code{W} and \code{"quorvex_error_argument"} for any other argument, then \code{"quorvex_error"}, and no call. \code{x} and \code{W} get
  the checks and messages of \code{\link{moran_test}}, with
  \verb{local Moran's I} for the statistic.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{alternative} not one of the three \tab \verb{'alternative' must be one of "greater", "less" and "two.sided"} \cr
    \code{p.adjust} not a method of \code{p.adjust()} \tab \verb{'p.adjust' must be one of "holm", ...} \cr
    \code{alpha} not in (0, 1) \tab \verb{'alpha' must be a number between 0 and 1} \cr
    \code{nsim} not a whole number of at least 0 \tab \verb{'nsim' must be a whole number of at least 0} \cr
    \code{x} constant \tab \verb{'x' is constant: local Moran's I is undefined} \cr
    permutations with a point that has \eqn{n} neighbours (itself among them) \tab \verb{a point has \%d neighbours, more than the \%d other points whose values are permuted}
  }
}
\seealso{
  \code{\link{local_g}} for Getis-Ord's Gi; \code{\link{moran_test}} and
  \code{\link{moran_mc}} for the global test;
  \code{\link[spdep]{localmoran}} and \code{\link[spdep]{localmoran_perm}}
  for the same statistics on \pkg{spdep}'s weights lists.
}
\examples{
W <- rcpp_spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
res <- local_moran(quakes$depth, W)
head(res)
table(res$cluster)

# With 499 permutations, the clusters after the false discovery rate.
set.seed(1)
res <- local_moran(quakes$depth, W, nsim = 499, p.adjust = "fdr")
table(res$cluster)
plot(quakes$long, quakes$lat, pch = 19, cex = 0.6,
     col = c("red", "blue", "lightblue", "pink", "grey80", "black")[res$cluster])

# Many variables from one table of draws.
set.seed(1)
both <- local_moran(quakes[, c("depth", "mag")], W, nsim = 99)
sapply(both, function(r) table(r$cluster))
}
\keyword{spatial}
\keyword{htest}
