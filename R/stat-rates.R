# Empirical Bayes standardised rates (Assuncao and Reis 1999): the rate of
# events at each point, centred on the overall rate and divided by the
# root of its variance under a Poisson model whose relative risks spread
# about the overall rate; small populations, whose raw rates vary most,
# are shrunk the most. The result is a numeric vector that moran_test(),
# moran_mc() and local_moran() take as they take any variable.
#
# Nouns:
# - rate p: events / population at a point;
# - b: the overall rate, sum(events) / sum(population);
# - a: the moment estimate of the variance of the relative risks,
#   sum(population (p - b)^2) / sum(population) - b / mean(population),
#   which may be negative;
# - v: the variance of a point's rate, a + b / population, or b /
#   population where that is not positive.

eb_rates <- function(events, population) {
    check_rate_inputs(events, population)
    p <- events / population
    b <- sum(events) / sum(population)
    a <- sum(population * (p - b)^2) / sum(population) - b / mean(population)
    poisson <- b / population
    v <- a + poisson
    # Where the estimate a is so negative that a point's variance is not
    # positive, the point keeps the variance of its rate under the Poisson
    # model alone.
    low <- v <= 0
    v[low] <- poisson[low]
    z <- (p - b) / sqrt(v)
    names(z) <- names(events)
    z
}

# ---- eb_rates helpers ----

check_rate_inputs <- function(events, population) {
    for (arg in list(list(events, "events"), list(population, "population"))) {
        if (!is.numeric(arg[[1]]) || !is.null(dim(arg[[1]]))) {
            stopf("'%s' must be a numeric vector", arg[[2]], class = "x")
        }
        if (!all(is.finite(arg[[1]]))) stopf("'%s' has NA, NaN or infinite values", arg[[2]], class = "x")
    }
    if (length(events) != length(population)) {
        stopf("'events' has %d values but 'population' has %d", length(events), length(population), class = "x")
    }
    if (any(events < 0)) stopf("'events' has negative counts", class = "x")
    if (any(population <= 0)) stopf("'population' has values that are zero or negative", class = "x")
    if (any(events > population)) stopf("'events' exceeds 'population' at some points", class = "x")
    if (!any(events > 0)) stopf("'events' are all zero: the standardised rates are undefined", class = "x")
    invisible()
}
