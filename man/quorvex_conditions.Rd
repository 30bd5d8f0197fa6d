\name{quorvex_conditions}
\alias{quorvex_conditions}
\alias{quorvex_error}
\alias{quorvex_warning}
\alias{quorvex_message}
\title{The errors, warnings and messages of quorvex}
\description{
  Every error that the package's R functions raise is a condition of class
  \code{"quorvex_error"} and of one class of its own that says what is
  wrong; every warning likewise a \code{"quorvex_warning"}, and every
  message a \code{"quorvex_message"}. A caller can so catch an invalid
  weights matrix apart from an invalid variable, or a size that cannot be
  had, without matching the English text of the message, which may be
  reworded.
}
\section{Errors}{
  Each error has the classes \code{c("quorvex_error_<kind>",
  "quorvex_error", "error", "condition")}, no call, and one of these kinds:
  \describe{
    \item{\code{quorvex_error_argument}}{an argument other than those below:
      a threshold, a number of simulations, \code{alpha}, a choice among
      names, a flag, an argument that cannot take effect with the others
      given.}
    \item{\code{quorvex_error_points}}{the points that the weights are built
      from: their class, their coordinate columns, their coordinate
      reference system.}
    \item{\code{quorvex_error_W}}{a weights matrix: its class or shape, its
      entries (missing, infinite or negative), row sums that overflow.}
    \item{\code{quorvex_error_x}}{the variables tested on a weights matrix
      (\code{x}, and \code{y} where there is one): their class, their shape,
      their size against \code{W}, their values.}
    \item{\code{quorvex_error_size}}{a result larger than R or a sparse
      matrix can hold: a sparse \code{W} of more than
      \eqn{2^{31} - 1}{2^31 - 1} links, a dense one of more entries than
      the routine can make.}
    \item{\code{quorvex_error_interrupted}}{work under a future plan given
      up before it was done, as when a worker was interrupted.}
  }
  The errors of \code{\link{rcpp_spatial_weights}} itself are those of the
  native routine (\code{"Rcpp::not_compatible"}, \code{"std::logic_error"}
  and the like, see its help page); the R functions check their arguments
  first, so that their users meet the classes above.
}
\section{Warnings}{
  Each warning has the classes \code{c("quorvex_warning_<kind>",
  "quorvex_warning", "warning", "condition")}, with the kinds of the errors
  and these:
  \describe{
    \item{\code{quorvex_warning_constant}}{variables without spread, whose
      results are \code{NA}.}
    \item{\code{quorvex_warning_variance}}{a variance that comes out
      negative, so that its deviate is \code{NaN}.}
    \item{\code{quorvex_warning_neighbours}}{points without neighbours at a
      threshold, or left out for a missing coordinate.}
  }
}
\section{Messages}{
  A message, of class \code{c("quorvex_message", "message", "condition")},
  tells what a user may want to know but need not act on; \code{suppressMessages()}
  silences it.
}
\seealso{
  \code{\link{quorvex_options}} for the sizes that can be tuned.
}
\examples{
xy <- as.matrix(quakes[, c("long", "lat")])
W <- spatial_weights(xy, 1)
err <- tryCatch(moran_test(quakes$mag[-1], W), quorvex_error = function(e) e)
class(err)
tryCatch(moran_test(quakes$mag, -W),
         quorvex_error_W = function(e) cat("not a weights matrix:", conditionMessage(e), "\n"))
}
\keyword{error}
