\name{as_weights_matrix}
\alias{as_weights_matrix}
\title{The sparse weights matrix of spdep's weights or neighbours list}
\description{
  Turns a weights list (\code{"listw"}) or a neighbours list (\code{"nb"})
  of \pkg{spdep} into the sparse weights matrix (a \code{"dgCMatrix"} of
  the \pkg{Matrix} package) that it stands for, without \pkg{spdep} and
  without a dense matrix of all pairs. Every function of quorvex that takes
  a weights matrix \code{W} takes these lists too, through this
  conversion, so that a user of \pkg{spdep} can pass the lists held.
}
\usage{
as_weights_matrix(W)
}
\arguments{
  \item{W}{a weights list of \pkg{spdep} (class \code{"listw"}, of any
    style, from \code{spdep::nb2listw()}, \code{spdep::mat2listw()} or
    \code{\link{as_listw}}), a neighbours list (class \code{"nb"}, from
    \code{spdep::dnearneigh()}, \code{spdep::poly2nb()},
    \code{spdep::knn2nb()} and the like), or a square numeric matrix of
    weights, dense or of the \pkg{Matrix} package.}
}
\details{
  \strong{A weights list} gives its weights as they are coded:
  \code{W[i, j]} is the weight of neighbour \code{j} in the weights of
  point \code{i}, so a list of style \code{"B"} gives binary weights, one of
  style \code{"W"} rows that sum to one, and likewise for \code{"C"},
  \code{"U"}, \code{"S"}, \code{"minmax"} and the general weights of a list
  built with \code{glist}. The matrix is the one that
  \code{spdep::listw2mat(W)} gives, value for value, and
  \code{as(W, "CsparseMatrix")} in \pkg{spdep}.

  \strong{A neighbours list} gives the binary weights: 1 where point
  \code{j} is a neighbour of point \code{i}, 0 elsewhere, the matrix of
  \code{spdep::nb2listw(W, style = "B")}.

  A point without neighbours (an island, marked \code{0L} in the list) is a
  row of zeros, whether or not the list was built with
  \code{zero.policy = TRUE}. A weight of zero is no link, and is not
  stored. The regions' ids (the \code{"region.id"} attribute) become the
  names of the rows and of the columns. \strong{A matrix} is returned as
  the sparse copy that the tests work from, general (both triangles
  stored), without stored zeros.
}
\value{
  A \code{"dgCMatrix"} of \eqn{n} rows and columns, \eqn{n} the number of
  points of the list.
}
\section{Errors}{
  Each error is of class \code{"quorvex_error_W"} (see
  \code{\link{quorvex_conditions}}), without a call.
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    a weights list without its two lists, or of lists of different lengths \tab \verb{'W' is a weights list without a list of neighbours and a list of weights of the same length} \cr
    a point with more or fewer weights than neighbours \tab \verb{'W' is a weights list whose weights do not match its neighbours in number} \cr
    weights that are not numbers \tab \verb{'W' is a weights list of weights that are not numbers} \cr
    neighbours that are not numbers \tab \verb{'W' has neighbours that are not point indices} \cr
    a neighbour that is not one of the points \tab \verb{'W' has neighbours that are not indices of its \%d points} \cr
    the same neighbour twice for a point \tab \verb{'W' lists a neighbour twice for a point} \cr
    \code{NA}, \code{NaN} or \code{Inf} among the weights \tab \verb{'W' has NA, NaN or infinite entries} \cr
    a negative weight \tab \verb{'W' has negative entries} \cr
    anything else than a list or a square numeric matrix \tab \verb{'W' must be a square numeric matrix}
  }
}
\seealso{
  \code{\link{as_listw}} for the other way;
  \code{spdep::listw2mat()}, \code{spdep::nb2listw()}.
}
\examples{
# A path of five points and a sixth without neighbours.
nb <- structure(list(2L, c(1L, 3L), c(2L, 4L), c(3L, 5L), 4L, 0L), class = "nb",
                region.id = c("a", "b", "c", "d", "e", "f"))
as_weights_matrix(nb)
if (requireNamespace("spdep", quietly = TRUE)) {
    lw <- spdep::nb2listw(nb, style = "W", zero.policy = TRUE)
    as_weights_matrix(lw)
    # The tests take the list as it is.
    moran_test(c(1, 2, 4, 3, 5, 6), lw)
}
}
\keyword{spatial}
