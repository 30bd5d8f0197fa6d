\name{as_listw}
\alias{as_listw}
\title{The weights list of spdep for a weights matrix}
\description{
  Turns a square matrix of spatial weights, such as the result of
  \code{\link{spatial_weights}}, into the weights list (\code{"listw"}) that
  the functions of \pkg{spdep} and \pkg{spatialreg} take: local Moran's I,
  the global tests, spatial lags and spatial regression. By default it is
  the list that \code{spdep::mat2listw(W, style = style)} builds, identical
  to it, in a fraction of the time. With \code{symmetric = TRUE} it is the
  list whose general weights are the symmetric matrix behind a
  row-standardised \code{W}, which the fastest methods of \pkg{spatialreg}
  need. A weights list of \pkg{spdep} is taken as it is, and a neighbours
  list as its binary weights.
}
\usage{
as_listw(W, style = "W", symmetric = FALSE)
}
\arguments{
  \item{W}{a square numeric matrix of non-negative, finite weights: a base
    R matrix (integers included) or a double matrix of the \pkg{Matrix}
    package, dense or sparse. It need not be symmetric nor standardised.
    Or a weights list (\code{"listw"}), returned as it is unless
    \code{style} or \code{symmetric = TRUE} is given, when it stands for
    the matrix of its weights (\code{\link{as_weights_matrix}}), coded
    again; or a neighbours list (\code{"nb"}), which stands for the matrix
    of its links, 1 a link.}
  \item{style}{the coding of the weights, as in \code{spdep::nb2listw()}:
    \code{"W"} (rows standardised to sum to one, the default), \code{"B"}
    (the general weights as they are), \code{"C"}, \code{"U"}, \code{"S"}
    or \code{"minmax"}; or \code{"M"}, \code{mat2listw()}'s list of
    neighbours and raw weights without a coding.}
  \item{symmetric}{\code{FALSE} (the default) for the rows of \code{W} as
    the general weights; \code{TRUE} for the symmetric matrix whose row
    standardisation \code{W} is (see Details).}
}
\details{
  The neighbours of point \eqn{i} are the points \eqn{j} with
  \code{W[i, j] > 0}, in a sparse \code{W} as in a dense one: a zero
  weight is no link, even where a sparse \code{W} stores it, just as
  \code{\link{moran_test}}, \code{\link{geary_test}} and
  \code{\link{moran_mc}} read \code{W}. They are listed in
  increasing order, point \eqn{i} itself included when \code{W[i, i] > 0}; a
  point without neighbours gets spdep's empty set (\code{0L}), and the list
  is built with \code{zero.policy = TRUE} and marked so, as \pkg{spdep}
  marks its own lists: its attribute \code{"zero.policy"} is \code{TRUE},
  which the functions of \pkg{spdep} 1.3 and later read when not told
  otherwise, its \code{print()} method included. \pkg{spdep} 1.2 reads no
  such attribute: there, print the list of points without neighbours with
  \code{print(lw, zero.policy = TRUE)}. The row names of \code{W} become
  the region ids (\code{"1"} to \code{"n"} without them).

  \strong{The default form} is, attribute for attribute, the object that
  \code{spdep::mat2listw(W, style = style)} returns, so that every function
  of \pkg{spdep} and \pkg{spatialreg} gives on it what it gives on that one
  (\code{identical()} holds for all but the \code{"call"} attribute, and,
  with \pkg{spdep} before 1.3, the \code{"zero.policy"} one): the
  neighbours with their \code{"region.id"}, \code{"sym"} and \code{"call"}
  attributes (named neighbour vectors when a base matrix \code{W} has
  column names), the general weights and their symmetry in attributes of
  the weights, and the coded weights computed with the same arithmetic, to
  the bit. It is built from a compressed sparse copy of \code{W} with
  vector operations: at 5000 points linking 3 \% of the pairs it takes
  about a twentieth of \code{mat2listw()}'s time, and beyond \code{W} and
  the result it needs a few vectors of the number of links. Three
  differences: \code{mat2listw()} reads only the stored triangle of a
  symmetric or triangular sparse matrix of the \pkg{Matrix} package, where
  \code{as_listw()} takes the matrix in full; \code{mat2listw()} counts
  every entry that a sparse matrix stores as a link, zeros included, where
  \code{as_listw()} gives the list of that matrix without its stored zeros
  (\code{Matrix::drop0(W)}); and \code{as_listw()} refuses infinite
  weights, which would make the coded weights \code{NaN}.

  \strong{The symmetric form.} The rows of a row-standardised \code{W} are
  not symmetric general weights, so \pkg{spatialreg}'s
  \code{lagsarlm()}, \code{errorsarlm()} and \code{sacsarlm()} refuse their
  \code{"Matrix"} and \code{"Chebyshev"} methods on the default form
  (\code{spatialreg::can.be.simmed()} is false) and fall back to slower
  ones. Every \code{W} that \code{\link{spatial_weights}} computes is the
  row standardisation of a symmetric matrix \eqn{G} (the reciprocal
  distances of the linked pairs): \eqn{W_{ij} = G_{ij} / s_i}{W[i, j] =
  G[i, j] / s[i]} with \eqn{s} the row sums of \eqn{G}, so that
  \eqn{s_j / s_i = W_{ij} / W_{ji}}{s[j] / s[i] = W[i, j] / W[j, i]} on
  every link. With \code{symmetric = TRUE}, \eqn{s} is recovered from
  these ratios along the links of each connected set of points, up to one
  factor per set, chosen so that the row sums of \eqn{G} average one over
  the set; every link is checked against it, and \eqn{G} is made exactly
  symmetric. Its standardised weights (style \code{"W"}) give back
  \code{W} to rounding (a few units of \eqn{10^{-16}}{1e-16}), the
  neighbours are those of the default form, and \code{can.be.simmed()}
  holds. A point without neighbours keeps none. The factors per set do
  not change the coding \code{"W"} but do change the others, \code{"B"} and
  \code{"C"} among them.

  Use the default form to match \code{mat2listw()}, for the global and
  local tests of \pkg{spdep}, and for any \code{W} (an asymmetric one
  included); use \code{symmetric = TRUE} for spatial regression with
  \pkg{spatialreg} on a \code{W} from \code{\link{spatial_weights}}, or on
  any row standardisation of a symmetric matrix, where its
  \code{"Matrix"} and \code{"Chebyshev"} methods then run (several times
  faster than the sparse LU they would otherwise fall back to).
}
\value{
  A list of class \code{c("listw", "nb")}, as \pkg{spdep} defines it, with
  the elements \code{style}, \code{neighbours} and \code{weights}.
}
\section{Errors}{
  Each error is a condition of class \code{"quorvex_error_W"} for a
  \code{W} that cannot be used and \code{"quorvex_error_argument"} for the
  other arguments (see \code{\link{quorvex_conditions}}), without a call.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    \code{style} not one of the seven \tab \verb{'style' must be one of "W", "B", "C", "U", "S", "minmax", "M"} \cr
    \code{symmetric} not \code{TRUE} or \code{FALSE} \tab \verb{'symmetric' must be TRUE or FALSE} \cr
    \pkg{spdep} not installed \tab \verb{as_listw() makes weights lists for the spdep package, which is not installed: install.packages("spdep")} \cr
    \code{W} a weights or neighbours list that cannot stand for a matrix \tab the errors of \code{\link{as_weights_matrix}} \cr
    \code{W} not a square numeric matrix (a data frame, a logical matrix) \tab \verb{'W' must be a square numeric matrix} \cr
    \code{W} with no rows \tab \verb{'W' has no rows: a weights list needs at least one point} \cr
    \code{NA}, \code{NaN} or \code{Inf} in \code{W} \tab \verb{'W' has NA, NaN or infinite entries} \cr
    a negative entry \tab \verb{'W' has negative entries} \cr
    no positive weight at all (any style but \code{"M"}) \tab \verb{'W' has no positive weight: a weights list needs at least one link} \cr
    with \code{symmetric = TRUE}, a link one way only \tab \verb{'W' is not the row standardisation of a symmetric matrix: W[i, j] > 0 but W[j, i] = 0 (\%d links go one way only); use symmetric = FALSE} \cr
    with \code{symmetric = TRUE}, ratios that disagree around a cycle by more than a relative \eqn{10^{-8}}{1e-8} \tab \verb{'W' is not the row standardisation of a symmetric matrix: around a cycle through W[i, j] the ratios W[i, j] / W[j, i] disagree by \%g; use symmetric = FALSE}
  }
}
\seealso{
  \code{\link{spatial_weights}} for \code{W};
  \code{\link{as_weights_matrix}} for the other way;
  \code{spdep::mat2listw()}, \code{spdep::nb2listw()} for the lists;
  \code{spatialreg::lagsarlm()} for spatial regression.
}
\examples{
W <- spatial_weights(as.matrix(quakes[, c("long", "lat")]), 1)
if (requireNamespace("spdep", quietly = TRUE)) {
    lw <- as_listw(W)
    lw
    # Local Moran's I of magnitude, one row per earthquake.
    head(spdep::localmoran(quakes$mag, lw, zero.policy = TRUE))
}

# Spatial regression on Boston's census tracts with spatialreg's fast
# "Matrix" method, which needs the symmetric form.
# The tracts' centres are in longitude and latitude: as an sf layer of
# that CRS, their neighbours are those within 3 km along the Earth.
if (requireNamespace("spatialreg", quietly = TRUE) &&
    requireNamespace("spData", quietly = TRUE) &&
    requireNamespace("sf", quietly = TRUE) && requireNamespace("units", quietly = TRUE)) {
    data(boston, package = "spData")
    tracts <- sf::st_as_sf(boston.c, coords = c("LON", "LAT"), crs = 4326)
    W <- spatial_weights(tracts, units::set_units(3, "km"))
    lw <- as_listw(W, symmetric = TRUE)
    fit <- spatialreg::lagsarlm(log(CMEDV) ~ log(LSTAT) + I(RM^2), data = boston.c,
                                listw = lw, method = "Matrix", zero.policy = TRUE)
    coef(fit)
}
}
\keyword{spatial}
