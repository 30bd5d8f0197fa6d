\name{eb_rates}
\alias{eb_rates}
\title{Empirical Bayes standardised rates of events in populations}
\description{
  Standardises the rate of events at each point (cases of a disease in a
  population at risk) by its overall mean and its variance under
  Assuncao and Reis's empirical Bayes model, so that the rates of small
  populations, which vary most by chance alone, do not dominate a test of
  spatial autocorrelation. The result is a numeric vector that
  \code{\link{moran_test}}, \code{\link{moran_mc}} and
  \code{\link{local_moran}} take as any variable: \code{moran_mc()} of it
  gives the statistic of \pkg{spdep}'s
  \code{EBImoran.mc(events, population, mat2listw(W, style = "W"), nsim)},
  and \code{local_moran()} of it the local Moran's I of empirical Bayes
  rates.
}
\usage{
eb_rates(events, population)
}
\arguments{
  \item{events}{the number of events at each point: non-negative, finite
    numbers (integers or doubles), not all zero.}
  \item{population}{the population at risk at each point: positive,
    finite numbers, at least \code{events}, of the same length.}
}
\details{
  With \eqn{p_i = e_i / P_i}{p[i] = e[i] / P[i]} the rate at point
  \eqn{i}, \eqn{b = \sum e / \sum P}{b = sum(e) / sum(P)} the overall rate,
  and the moment estimate of the variance of the relative risks
  \deqn{a = \frac{\sum_i P_i (p_i - b)^2}{\sum P} - \frac{b}{\bar P},}{a = sum(P (p - b)^2) / sum(P) - b / mean(P),}
  the variance of the rate at \eqn{i} is
  \eqn{v_i = a + b / P_i}{v[i] = a + b / P[i]} and its standardised rate
  \eqn{(p_i - b) / \sqrt{v_i}}{(p[i] - b) / sqrt(v[i])}.

  \strong{A variance estimate that is not positive.} When the rates spread
  less than Poisson counts would, \eqn{a} is negative, and so is
  \eqn{v_i}{v[i]} at the largest populations. There, and only there,
  \eqn{v_i}{v[i]} is replaced by \eqn{b / P_i}{b / P[i]}, the variance of
  that point's rate under the Poisson model alone; the other points keep
  \eqn{a + b / P_i}{a + b / P[i]}. \pkg{spdep} does otherwise:
  \code{EBest()} sets a negative \eqn{a} to zero, so that
  \code{EBImoran.mc()} then uses \eqn{b / P_i}{b / P[i]} at every point,
  and its own replacement, \code{v[v < 0] <- b / x}, would put the first
  values of \eqn{b / P}{b / P} at the points that need one rather than
  their own. Where \eqn{a > 0} the two agree, to rounding.

  \code{moran_mc()} of the rates gives \code{EBImoran.mc()}'s statistic
  where every point has neighbours; with points without, spdep's
  statistic is that times \eqn{n / m}{n / m}, \eqn{m} the points with
  neighbours. rgeoda's \code{local_moran_eb()} computes a local Moran's I
  of empirical Bayes rates too; rgeoda was not installed where this
  function was written, and \code{local_moran(eb_rates(events,
  population), W)} has not been compared with it.
}
\value{
  A numeric vector of the standardised rates, named as \code{events}.
}
\section{Errors}{
  Each error has the class \code{"quorvex_error_x"} (see
  \code{\link{quorvex_conditions}}).
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    not a numeric vector \tab \verb{'events' must be a numeric vector} (or \verb{'population'}) \cr
    \code{NA}, \code{NaN} or \code{Inf} \tab \verb{'events' has NA, NaN or infinite values} (or \verb{'population'}) \cr
    lengths that differ \tab \verb{'events' has \%d values but 'population' has \%d} \cr
    negative counts \tab \verb{'events' has negative counts} \cr
    a population of zero or less \tab \verb{'population' has values that are zero or negative} \cr
    more events than population \tab \verb{'events' exceeds 'population' at some points} \cr
    no events at all \tab \verb{'events' are all zero: the standardised rates are undefined}
  }
}
\references{
  Assuncao, R. M. and Reis, E. A. (1999) A new proposal to adjust Moran's I
  for population density. \emph{Statistics in Medicine} 18, 2147--2162.
}
\seealso{
  \code{\link[spdep]{EBImoran.mc}} and \code{\link[spdep]{EBest}} in
  \pkg{spdep}.
}
\examples{
# Simulated counts in populations that differ a hundredfold.
set.seed(1)
xy <- as.matrix(quakes[, c("long", "lat")])
population <- round(runif(nrow(xy), 100, 10000))
events <- rpois(nrow(xy), population * 0.002 * exp(xy[, 2] / 20))
z <- eb_rates(events, population)
W <- rcpp_spatial_weights(xy, 1)
moran_mc(z, W, 199)
head(local_moran(z, W, nsim = 99))
}
\keyword{spatial}
