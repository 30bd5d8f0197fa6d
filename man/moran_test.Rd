\name{moran_test}
\alias{moran_test}
\title{Moran's I test on a weights matrix, of one variable or of many}
\description{
  Tests variables for global spatial autocorrelation with Moran's I, on a
  square matrix of spatial weights: the statistic, its expectation and
  variance under randomisation or normality, the standard deviate and its
  p-value. The result for each variable is that of \pkg{spdep}'s
  \code{moran.test(x, mat2listw(W, style = "W"), zero.policy = TRUE)}, with
  its defaults, computed straight from \code{W}. A matrix or data frame of
  variables is tested in one call, with the weights' constants computed
  once.
}
\usage{
moran_test(x, W, alternative = "greater", randomisation = TRUE,
           variables = "columns", p.adjust = "none", group = NULL,
           pooled = FALSE)
}
\arguments{
  \item{x}{a numeric vector (integers included) with one finite value per
    point, in the order of the rows of \code{W}, not constant; or a numeric
    matrix or data frame with one such variable a column and one row per
    point. A numeric matrix column of a data frame gives its columns, named
    as \code{as.matrix()} names them (\code{"m.1"}, \code{"m.2"}), as it
    gives its columns as axes to \code{\link{spatial_weights}}. Or any
    matrix of the \pkg{Matrix} package that holds doubles, sparse
    (\code{"dgCMatrix"}, \code{"dgRMatrix"}, \code{"dgTMatrix"}, \ldots)
    or dense, such as the counts of a tissue section: it is read a batch of
    features at a time, never made dense as a whole (see
    \sQuote{Sparse features}). A logical matrix, base or of the \pkg{Matrix}
    package, is taken as 0 and 1. Where \code{x} names its points (a
    vector's names, a matrix's row names, its column names with
    \code{variables = "rows"}, a data frame's row names other than its
    rows' numbers) and \code{W} names its rows, the names must be the same,
    in the same order.}
  \item{W}{a square matrix of non-negative, finite weights: a numeric
    matrix, such as the result of \code{\link{rcpp_spatial_weights}}, or a
    matrix of the \pkg{Matrix} package that holds doubles, sparse or
    dense. Any such matrix will do: it need not be symmetric nor
    standardised. Or weights in parts (a \code{"weights_parts"}
    of \code{spatial_weights(parts = )}): the test is then made part by
    part, each part read where it lies by the future of a plan's worker
    that uses it (in this process without a plan), and gives the results of
    \code{collect_weights(W)} to a relative \eqn{10^{-12}}, the same bits
    under every plan. Each future is sent the manifest, the reciprocals of
    W's row sums (\eqn{n} numbers) and the variables, and sends back a few
    sums a part and variable; \code{group} is not taken with parts.}
  \item{alternative}{the alternative hypothesis: \code{"greater"} (positive
    autocorrelation, the default), \code{"less"} or \code{"two.sided"}; a
    unique abbreviation will do.}
  \item{randomisation}{\code{TRUE} (the default) for the variance of I under
    randomisation, \code{FALSE} for the variance under normality.}
  \item{variables}{\code{"columns"} (the default) when the variables of a
    matrix \code{x} are its columns; \code{"rows"} when they are its rows
    (genes by cells, as Seurat and Bioconductor objects hold them), a
    column then a point. A unique abbreviation will do.}
  \item{p.adjust}{for many variables, \code{"none"} (the default) or a
    method of \code{\link[stats]{p.adjust}} (\code{"BH"},
    \code{"holm"}, \ldots): the p-values adjusted for the number of tests
    then come in a column \code{p.adjusted}.}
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
  The neighbours of point \eqn{i} are the points \eqn{j} with
  \code{W[i, j] > 0}, point \eqn{i} itself included when
  \code{W[i, i] > 0}: a zero weight is no link, stored in a sparse
  \code{W} or not, as in \code{\link{as_listw}}, whose list gives
  \pkg{spdep}'s tests the same neighbours. Each row with neighbours is
  divided by its sum, as \code{mat2listw(W, style = "W")} does, so rows
  scaled by any positive factor give the same test and the result of
  \code{\link{rcpp_spatial_weights}} is used as it is. A row of zeros is a
  point without neighbours: as in \pkg{spdep}'s default
  (\code{adjust.n = TRUE}), \eqn{n} below counts only the points with
  neighbours, while the mean of \code{x}, the sums over \eqn{z} and the
  kurtosis take every point.

  Points without neighbours thus still weigh in the mean and the variance
  of \code{x}. A point with a missing coordinate has no neighbours in
  \code{\link{rcpp_spatial_weights}}: drop such points, from the coordinates
  and from \code{x}, before building \code{W} and testing, unless their
  values belong in the mean.

  With \eqn{w_{ij}}{w[i, j]} the standardised weights, \eqn{z} the
  deviations of \code{x} from its mean and \eqn{N} the number of all points,
  \deqn{I = \frac{n}{S_0} \frac{\sum_i \sum_j w_{ij} z_i z_j}{\sum_i z_i^2}, \qquad E(I) = -\frac{1}{n - 1},}{I = (n / S0) sum(w[i, j] z[i] z[j]) / sum(z^2),  E(I) = -1 / (n - 1),}
  where \eqn{S_0 = \sum_{ij} w_{ij}}{S0 = sum(w)} (here \eqn{n}),
  \eqn{S_1 = \frac12 \sum_{ij} (w_{ij} + w_{ji})^2}{S1 = sum((w[i, j] + w[j, i])^2) / 2}
  and \eqn{S_2 = \sum_i (w_{i\cdot} + w_{\cdot i})^2}{S2 = sum((row sum i + column sum i)^2)}.
  Under normality
  \deqn{Var(I) = \frac{n^2 S_1 - n S_2 + 3 S_0^2}{S_0^2 (n^2 - 1)} - E(I)^2;}{Var(I) = (n^2 S1 - n S2 + 3 S0^2) / (S0^2 (n^2 - 1)) - E(I)^2;}
  under randomisation, with the kurtosis
  \eqn{K = N \sum z^4 / (\sum z^2)^2}{K = N sum(z^4) / sum(z^2)^2},
  \deqn{Var(I) = \frac{n ((n^2 - 3n + 3) S_1 - n S_2 + 3 S_0^2) - K ((n^2 - n) S_1 - 2 n S_2 + 6 S_0^2)}{(n - 1)(n - 2)(n - 3) S_0^2} - E(I)^2.}{Var(I) = (n ((n^2 - 3n + 3) S1 - n S2 + 3 S0^2) - K ((n^2 - n) S1 - 2n S2 + 6 S0^2)) / ((n - 1)(n - 2)(n - 3) S0^2) - E(I)^2.}
  The standard deviate is \eqn{(I - E(I)) / \sqrt{Var(I)}}{(I - E(I)) / sqrt(Var(I))},
  referred to the standard normal distribution. A negative variance is
  reported with a warning, and the deviate and p-value are then
  \code{NaN}: under normality the variance depends on \code{W} alone, and
  is negative only for weights with very few or very unevenly linked
  points; under randomisation a very skewed \code{x} can also make it so.

  The deviations \eqn{z} are taken after shifting each variable by its
  first value, so that values far from zero (a variable of \eqn{10^{12}}
  plus noise of size 1) lose no more accuracy than their own rounding, and
  scaled by powers of two where their fourth powers would overflow or
  underflow.

  \strong{Many variables.} For a matrix or data frame, \code{W}'s row sums,
  \eqn{S_1}{S1} and \eqn{S_2}{S2} are computed once, and the products of
  \code{W} with the variables are taken for many columns at a time (in
  batches of about \eqn{2^{18}}{2^18} values, which keeps their memory
  small). A constant column (a gene never seen, say) gets \code{NA} in its
  row, and one warning names all such columns.

  \strong{Two paths.} The standardised matrix is never built. When at most
  a twelfth of \code{W}'s entries are non-zero (estimated from some of its
  columns, then counted), the test works from one compressed sparse copy of
  \code{W} (\pkg{Matrix}'s \code{"dgCMatrix"}), which takes 12 bytes a
  non-zero entry: at n = 5000 with 3 \% of the pairs linked a call took
  0.16 s. Otherwise, on the dense path, the row sums, the spatial lag and
  the column sums come from products of \code{W} with vectors, and
  \eqn{S_1}{S1} from tiles of at most \eqn{256 \times 256}{256 x 256}
  entries, whose garbage is collected after every quarter of \code{W}'s
  size (or every MB). A sparse matrix of the \pkg{Matrix} package always
  takes the sparse path. A dense one (\code{"dgeMatrix"}, \code{"dsyMatrix"},
  \code{"dtrMatrix"}, ...) is first converted to the base R matrix it
  stands for, in full where it stores one triangle, and is then tested as
  that matrix is: at n = 4000 with every pair linked, a \code{"dgeMatrix"}
  took 0.44 s and 138 MB beyond \code{W} where its sparse copy took 1.7 s
  and 796 MB (\file{bench/parts.md}). An integer \code{W} on the dense
  path is first converted to a double copy.

  \strong{Sparse features.} A matrix of the \pkg{Matrix} package is read
  a batch of features at a time, either way round: a sparse \code{x} as
  it is, without a copy (a \code{"dgCMatrix"} by columns or a
  \code{"dgRMatrix"} by rows straight from its slots; the other way round,
  or a \code{"dgTMatrix"}, through one sort of its entries' features,
  4 bytes an entry; symmetric, triangular and diagonal classes are first
  converted to a \code{"dgCMatrix"}). A batch of about
  \eqn{2^{18}}{2^18} values is made dense for its product with \code{W},
  which measures faster than a product of two sparse matrices, as the lag
  of a sparse feature is nearly dense. It is not centred: its deviations'
  sums come from sums over the stored values (of \eqn{x}, \eqn{x^2},
  \eqn{x^3}, \eqn{x^4}, and of \eqn{x} against \code{W}'s row and column
  sums), as \eqn{z'Wz = x'Wx - \bar x (r'x + c'x) + \bar x^2 n}{z'Wz = x'Wx - mean(x) (r'x + c'x) + mean(x)^2 n}
  with \eqn{r} and \eqn{c} the row and column sums of the standardised
  weights. The few features for which that would cost accuracy (a mean
  more than 8 times the standard deviation, powers that overflow or
  underflow, a constant other than zero) are centred in full instead. A
  feature that is zero throughout is constant, and \code{NA}. Each result
  equals that of \code{as.matrix(x)} to \eqn{10^{-10}}{1e-10} in the
  tests. At 50,000 cells with 29 neighbours each, 5,000 genes at 10 \%
  density (a \code{"dgCMatrix"} of 286 MB, 1.9 GB dense) took 8.1 s cells
  by genes and 10.1 s genes by cells (1.20 times, 1.11 to 1.26 in other
  runs: the sort of the entries and the scattered reads of a crossed
  layout), with at most 318 MB of R's memory beyond \code{x} and \code{W};
  1,000 of them took 0.69 times as long as the same features as a base
  matrix (0.56 to 0.93 in other runs), and the dense batch's product with
  \code{W} 0.90 times the product with the sparse batch
  (\file{bench/features.md}).

  Beyond \code{W} and \code{x}, a call on one variable took at most 0.43
  times \code{W}'s size at n = 20000, on the sparse path near its limit
  (0.19 and 0.11 times with 3 \% of the pairs linked, on the sparse and the
  dense path), and at most 0.15 times on the dense path at n = 2000, 3000
  and 4000 (\file{bench/moran.md}). Many variables add a few matrices of
  about \eqn{2^{18}}{2^18} values each.

  \strong{Several samples.} With \code{group}, as for a \code{W} built by
  \code{spatial_weights(x, threshold, group = g)}, each group is tested
  on its own block of \code{W} and its own points' values (their mean,
  variance and points without neighbours those of the group): the row of
  a group is that of the test of \code{x[g == k]} on
  \code{W[g == k, g == k]}, the loop a user would write, and the p-values
  are adjusted over all the rows, of all groups and variables. A
  \code{W} that links points of two groups is an error that names a pair
  of them (of class \code{"quorvex_error_W"}), as its links across would
  otherwise be dropped in silence; an error of a group's test (a group of
  too few points with neighbours, a constant variable) says which group.

  With \code{pooled = TRUE}, the rows of the groups are followed by those
  of the test of all groups at once, whose \code{group} is \code{NA}: the
  statistic on the whole \code{W}, each variable less its mean in each
  group. Centred over all points instead (the test without \code{group}),
  a variable without pattern whose level alone differs between sections
  looks clustered, as a point's neighbours all lie in its own section: a
  variable 1.5 times higher in one of two sections that overlap can get a
  p-value of \eqn{10^{-14}}{1e-14} without groups and of 0.2 centred
  within them. The moments of the pooled test are those of
  randomisation over all points, which takes the groups' centred values
  as exchangeable.
}
\value{
  For a vector \code{x}, a list of class \code{"htest"}, whose fields have
  the names and meaning of \code{spdep::moran.test}'s:
  \item{statistic}{the standard deviate, named
    \code{"Moran I statistic standard deviate"}.}
  \item{p.value}{its p-value under \code{alternative}.}
  \item{estimate}{\code{c("Moran I statistic", "Expectation", "Variance")}.}
  \item{alternative}{the alternative, in full.}
  \item{method}{\code{"Moran I test under randomisation"} or
    \code{"Moran I test under normality"}.}
  \item{data.name}{the expressions given for \code{x} and \code{W}, and a
    note when some points have no neighbours.}
  For a matrix or data frame, a data frame with one row per column of
  \code{x}: \code{variable} (the column's name, or \code{"V1"},
  \code{"V2"}, \ldots for a column without one), \code{I},
  \code{expectation}, \code{variance}, \code{statistic} (the standard
  deviate) and \code{p.value}, and \code{p.adjusted} after it when
  \code{p.adjust} names a method (\code{NA} p-values of constant
  variables count as no test); the rows in the order of the variables.

  With \code{group}, always a data frame, of a row per group and variable
  (groups in the order of the levels of a factor, sorted otherwise, the
  variables in order within each): \code{group} (as a string) first, then
  \code{variable} for a matrix or data frame, and the columns above, with
  \code{p.adjusted} over all the rows.
}
\section{Under a future plan}{
  Where the user has set a \pkg{future} plan of more than one worker, the
  tests of many variables split their batches of variables among the
  workers once the work pays for it (from a few hundred variables at
  \eqn{10^5}{1e5} points): \code{W} is prepared once, in this session,
  and sent once to each worker with its run of batches; each batch's sums
  are those of one process, so that the results are \code{identical()}
  whatever the number of workers. A forked worker
  (\code{plan(multicore)}) reads its variables from this session's
  memory; any other is sent them, \eqn{8 n}{8 n} bytes a variable (a
  batch of sparse features densified), together with the prepared
  \code{W} (about \eqn{12}{12} bytes a link, or \eqn{8 n^2}{8 n^2} bytes
  for a dense \code{W} on the dense path), and sends back a few numbers a
  variable. Each worker needs \pkg{quorvex} installed; progress, and an
  interrupt, are as in \code{\link{local_moran}}. The package never sets a
  plan.
}
\section{Errors}{
  The arguments are checked before the test is computed, \code{x} before
  \code{W}; each error has the class \code{"quorvex_error_x"} for a fault of \code{x} (or \code{y}), \code{"quorvex_error_W"} for one of \code{W} and \code{"quorvex_error_argument"} for any other argument, then \code{"quorvex_error"}, and no call. The warnings have the class
  \code{"quorvex_warning_constant"} (constant columns) or
  \code{"quorvex_warning_variance"} (a negative variance).
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{alternative} not one of the three \tab \verb{'alternative' must be one of "greater", "less" and "two.sided"} \cr
    \code{randomisation} not \code{TRUE} or \code{FALSE} \tab \verb{'randomisation' must be TRUE or FALSE} \cr
    \code{variables} not \code{"columns"} or \code{"rows"} \tab \verb{'variables' must be one of "columns" or "rows"} \cr
    \code{p.adjust} not a method of \code{p.adjust()} \tab \verb{'p.adjust' must be one of "holm", ...} \cr
    \code{x} an array of more than two dimensions \tab \verb{'x' must be a vector, a matrix or a data frame, not an array of \%d dimensions} \cr
    a data frame \code{x} with \code{variables = "rows"} \tab \verb{'x' is a data frame, whose variables are its columns: 'variables' must be "columns"} \cr
    \code{x} not numeric \tab \verb{'x' must be a numeric vector} \cr
    \code{x} a factor \tab \verb{'x' is a factor: give its levels as numbers, as.numeric(as.character(x)), or its codes, as.integer(x)} \cr
    a matrix \code{x} neither numeric nor logical \tab \verb{'x' must be a numeric matrix or data frame} \cr
    columns of a data frame \code{x} not numeric \tab \verb{'x' has columns that are not numeric: \%s} \cr
    \code{W} not a square numeric matrix \tab \verb{'W' must be a square numeric matrix} \cr
    \code{x} and \code{W} of different sizes \tab \verb{'x' has \%d values but 'W' has \%d rows}
      (\verb{rows} for a matrix or data frame, \verb{columns} with \code{variables = "rows"}), followed,
      where the other dimension of a matrix matches, by \verb{; its \%d columns are W's points with variables = "rows"}
      (or \verb{rows} and \verb{"columns"}) \cr
    \code{x} names its points in another order than \code{W} \tab \verb{'x' names the points of 'W' in another order: reorder it as W's rows, x[rownames(W)]}
      (\verb{x[rownames(W), ]} for a matrix or data frame, \verb{x[, rownames(W)]} with \code{variables = "rows"}) \cr
    \code{x} names points that \code{W} does not \tab \verb{'x' names points that 'W' does not: \%s} (the first five) \cr
    \code{x} names a point twice \tab \verb{'x' names a point more than once: \%s} \cr
    \code{NA}, \code{NaN} or \code{Inf} in \code{x} \tab \verb{'x' has NA, NaN or infinite values} \cr
    the same in columns of a matrix or data frame \tab \verb{'x' has NA, NaN or infinite values in columns: \%s}
      (\verb{rows} with \code{variables = "rows"}) \cr
    \code{group} of another kind, length, or with \code{NA} \tab the messages of \code{\link{spatial_weights}}, of \code{'W'}'s points \cr
    a \code{W} that links two groups \tab \verb{'W' links points of different groups, \%s (group \%s) and \%s (group \%s): the test of each group takes its block of W alone; build W with spatial_weights(group = ), or give no group} \cr
    an error of a group's test \tab \verb{in group \%s: } and the error's message \cr
    \code{x} constant (or empty) \tab \verb{'x' is constant: Moran's I is undefined} \cr
    \code{NA}, \code{NaN} or \code{Inf} in \code{W} \tab \verb{'W' has NA, NaN or infinite entries} \cr
    a negative entry in \code{W} \tab \verb{'W' has negative entries} \cr
    a row sum beyond the largest double \tab \verb{a row sum of 'W' overflows: rescale 'W'} \cr
    a row sum whose reciprocal overflows \tab \verb{a row sum of 'W' is too small to invert: rescale 'W'} \cr
    fewer than 4 (randomisation) or 2 (normality) points with neighbours \tab
      \verb{the variance of I under \%s needs at least \%d points with neighbours; 'W' has \%d}
  }
  The warnings: \verb{the variance of I is negative: 'x' and 'W' do not meet
  the assumptions of the test under randomisation} (or \verb{'W' does not
  meet the assumptions of the test under normality}), with \verb{for
  columns \%s} after \verb{negative} for a matrix or data frame; and
  \verb{'x' has constant columns, whose tests are NA: \%s}.
}
\seealso{
  \code{\link{geary_test}} for Geary's C, \code{\link{moran_mc}} for the
  permutation test; \code{\link{rcpp_spatial_weights}} for the weights;
  \code{\link[spdep]{moran.test}} for the same test on \pkg{spdep}'s
  weights lists.
}
\examples{
# A path 1 - 2 - 3 - 4 and a fifth point without neighbours: I = 0.3.
W <- rbind(c(0, 1, 0, 0, 0), c(1, 0, 1, 0, 0), c(0, 1, 0, 1, 0),
           c(0, 0, 1, 0, 0), c(0, 0, 0, 0, 0))
moran_test(c(1, 2, 4, 8, 5), W, randomisation = FALSE)

# Earthquakes off Fiji: magnitude, neighbours within 1 degree.
x <- as.matrix(quakes[, c("long", "lat")])
W <- rcpp_spatial_weights(x, 1)
res <- moran_test(quakes$mag, W)
res
res$estimate[["Moran I statistic"]]

# Every variable at once: one row each.
moran_test(quakes[, c("depth", "mag", "stations")], W)

# A sparse matrix of counts, genes by cells, with adjusted p-values.
counts <- Matrix::rsparsematrix(50, nrow(x), 0.1, rand.x = function(k) rpois(k, 2) + 1)
rownames(counts) <- paste0("gene", 1:50)
head(moran_test(counts, W, variables = "rows", p.adjust = "BH"))

# Two tissue sections imaged in the same range of coordinates, tested
# each on its own: a row a section.
set.seed(3)
cells <- data.frame(x = runif(200, 0, 100), y = runif(200, 0, 100),
                    section = rep(c("A", "B"), each = 100))
cells$signal <- cells$x / 20 + rnorm(200)
Wg <- spatial_weights(cells[c("x", "y", "section")], 15, group = "section")
moran_test(cells$signal, Wg, group = cells$section, p.adjust = "holm")

# The same test from spdep, when it is installed.
if (requireNamespace("spdep", quietly = TRUE)) {
    lw <- suppressWarnings(spdep::mat2listw(W, style = "W"))
    spdep::moran.test(quakes$mag, lw, zero.policy = TRUE)
}
}
\keyword{spatial}
\keyword{htest}
