# Moran's I permutation test, as spdep's moran.mc(x, mat2listw(W, style =
# "W"), nsim, zero.policy = TRUE) computes it: the draws of sample(x), one
# for each simulation in turn, so that the same seed gives the same
# permutations, statistics, rank and p-value. The statistics of a batch of
# permutations come from one matrix product with W.

moran_mc <- function(x, W, nsim, alternative = "greater") {
    moran_mc_of(x, W, if (!missing(nsim)) nsim, alternative,
                deparse1(substitute(x)), deparse1(substitute(W)))
}

moran_mc_of <- function(x, W, nsim, alternative, xname, wname, path = NULL) {
    alternative <- check_alternative(alternative)
    if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 1 || nsim != round(nsim)) {
        stop("'nsim' must be a whole number of at least 1", call. = FALSE)
    }
    if (is.matrix(x) || is.data.frame(x)) stop("'x' must be a numeric vector", call. = FALSE)
    vars <- test_variables(x, W, "Moran's I")
    n <- nrow(W)
    if (suppressWarnings(nsim > gamma(n + 1))) {
        stop(sprintf("'nsim' is larger than the number of permutations of the %d values of 'x'", n),
             call. = FALSE)
    }
    centred <- centre_columns(vars$columns(1L))
    z <- drop(centred$z)
    w <- prepare_weights(W, matrix(0, n, 0L), 1L, "Moran's I", path, nsim + 1)

    # The statistics in the order x, then each permutation: x itself comes
    # from the same products as the permutations, so that a permutation
    # that leaves z as it is gives the same statistic, to the last bit.
    stats <- numeric(nsim + 1)
    for (columns in column_batches(n, nsim + 1)) {
        index <- vapply(columns, function(k) if (k == 1) seq_len(n) else sample.int(n), integer(n))
        stats[columns] <- w$quad(matrix(z[index], n)) / centred$zz
    }
    res <- c(stats[-1L], stats[1L])
    statistic <- res[nsim + 1]
    rank <- rank(res)[nsim + 1]
    above <- max(nsim - rank, 0)
    p <- switch(alternative,
                greater = punif((above + 1) / (nsim + 1)),
                less = punif((above + 1) / (nsim + 1), lower.tail = FALSE),
                two.sided = punif(abs(rank - (nsim + 1) / 2) / (nsim + 1), 0, 0.5, lower.tail = FALSE))
    structure(list(
        statistic = c(statistic = statistic),
        parameter = c("observed rank" = rank),
        p.value = p,
        alternative = alternative,
        method = "Monte-Carlo simulation of Moran I",
        data.name = paste0(xname, "\nweights: ", wname, "\nnumber of simulations + 1: ", nsim + 1, "\n"),
        res = res),
        class = c("htest", "mc.sim"))
}
