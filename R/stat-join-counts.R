# Join counts of a categorical variable on W: for each pair of categories,
# the weight of the links that join a point of the one to a point of the
# other, with its expectation and variance when the categories are
# assigned to the points at random without replacement (the moments of
# spdep's joincount.multi() on a weights list of style "B"), and
# optionally a permutation test of every pair at once, as the
# neighbourhood-enrichment tables of spatial omics report it.
#
# Nouns:
# - category: a level of the factor x that some point takes; g is the
#   category of each point, from 0 to K - 1;
# - link: an unordered pair of points {i, j} with a weight u: half the sum
#   of W[i, j] and W[j, i] (each taken as 1 with binary = TRUE), so that
#   the joins are half the sum over ordered pairs, as spdep counts them; a
#   point that is its own neighbour is a link of weight W[i, i] / 2;
# - pair: an unordered pair of categories (a, b), a <= b, a row of the
#   result; its joins are the summed weights of the links whose ends have
#   categories a and b;
# - group: the links that share one weight, tabulated together.

join_counts <- function(x, W, nsim = 0, binary = TRUE, alternative = "greater", p.adjust = "none") {
    alternative <- check_alternative(alternative)
    binary <- check_flag(binary, "binary")
    method <- check_p_adjust(p.adjust)
    nsim <- check_nsim(nsim, 0L)
    ids <- names(x)
    x <- join_categories(x)
    S <- as_sparse(as_weights(W))
    n <- nrow(S)
    if (length(x) != n) stopf("'x' has %d values but 'W' has %d rows", length(x), n, class = "x")
    check_point_names(ids, S, "x", "x[%s]")
    if (n < 4L) stopf("the variance of the join counts needs at least 4 points; 'x' has %d", n, class = "x")
    if (binary) S@x[] <- 1
    if (length(S@x) == 0L) stopf("'W' has no links: the join counts are all zero", class = "W")
    K <- nlevels(x)
    g <- as.integer(x) - 1L
    links <- join_links(S)
    pairs <- join_pairs(K)
    observed <- pair_joins(g, links, pairs, K)
    moments <- join_moments(S, tabulate(g + 1L, K), pairs, n)
    deviate <- join_deviate(observed, moments$expectation, moments$variance)
    labels <- levels(x)
    out <- data.frame(from = labels[pairs$a], to = labels[pairs$b], joins = observed,
                      expectation = moments$expectation, variance = moments$variance,
                      statistic = deviate, p.value = normal_p_value(deviate, alternative),
                      stringsAsFactors = FALSE)
    if (method != "none") out$p.adjusted <- stats::p.adjust(out$p.value, method)
    if (nsim > 0) {
        sims <- join_permutations(g, links, pairs, K, n, nsim)
        mean <- rowMeans(sims)
        spread <- sqrt(rowSums((sims - mean)^2) / max(nsim - 1, 1))
        out$perm_mean <- mean
        out$perm_sd <- spread
        out$perm_statistic <- ifelse(spread > 0, (observed - mean) / spread, NA_real_)
        out$perm_p.value <- join_mc_p_value(sims, observed, nsim, alternative)
        if (method != "none") out$perm_p.adjusted <- stats::p.adjust(out$perm_p.value, method)
    }
    row.names(out) <- paste(out$from, out$to, sep = ":")
    out
}

# ---- join_counts helpers ----

# x as a factor of the categories that its points take (levels no point
# takes are dropped, keeping the others' order), checked.
join_categories <- function(x) {
    if (!is.null(dim(x))) stopf("'x' must be a vector of categories, not a matrix or data frame", class = "x")
    if (is.numeric(x) && !is.factor(x)) {
        stopf("'x' is numeric: the join counts take categories, a factor (or a character or logical vector); use factor(x) to read numbers as categories",
              class = "x")
    }
    if (!is.factor(x) && !is.character(x) && !is.logical(x)) {
        stopf("'x' must be a factor, a character or a logical vector", class = "x")
    }
    if (anyNA(x)) stopf("'x' has NA values", class = "x")
    x <- droplevels(as.factor(x))
    if (nlevels(x) < 2L) {
        stopf("'x' has %s: the join counts need at least two",
              if (nlevels(x) == 1L) sprintf("one category (\"%s\")", levels(x)) else "no values", class = "x")
    }
    # The K^2 cells of the table of ordered pairs are counted in integers.
    if (nlevels(x) > 2^15) stopf("'x' has %d categories: the join counts take at most 32768", nlevels(x), class = "x")
    x
}

# The links of a sparse S, in groups of one weight each: their ends i (from
# 1) and, for each point, the number of links whose end j it is. More than
# a few distinct weights make one group of the ends i and j and each
# link's weight, summed by rowsum().
join_links <- function(S) {
    U <- triu(S + t(S))
    j <- rep.int(seq_len(ncol(U)), diff(U@p))
    i <- U@i + 1L
    u <- U@x / 2
    # A diagonal entry of S + t(S) is 2 W[i, i]: its link weighs W[i, i] / 2.
    self <- i == j
    u[self] <- u[self] / 2
    values <- unique(u)
    if (length(values) > 8L) return(list(list(i = i, j = j, weight = u)))
    lapply(values, function(v) {
        keep <- u == v
        # The ends j are in order (W is compressed by columns), so that the
        # categories of the links' ends j are those of the points, each
        # repeated as often as it ends a link: faster than looking each up.
        list(i = i[keep], ends = tabulate(j[keep], ncol(U)), value = v)
    })
}

# The pairs of K categories, a <= b, a varying slowest, and where each
# finds its joins in the K x K table of ordered codes (row the category of
# j, column that of i): at [a, b] and [b, a], the second an empty cell
# K^2 + 1 for a = b, whose link is counted once.
join_pairs <- function(K) {
    a <- rep.int(seq_len(K), K:1)
    b <- unlist(lapply(seq_len(K), function(k) k:K))
    list(a = a, b = b, first = a + K * (b - 1L), second = ifelse(a == b, K * K + 1L, b + K * (a - 1L)))
}

# The joins of each pair for the categories g of the points: the weights
# of the links tabulated by their ordered pair of categories, a cell K^2 + 1
# of zero after them, then each pair's two cells summed.
pair_joins <- function(g, links, pairs, K) {
    row <- K * g
    col <- g + 1L
    cells <- K * K
    table <- 0
    for (group in links) {
        table <- table + if (is.null(group$weight)) {
            tabulate(row[group$i] + rep.int(col, group$ends), cells) * group$value
        } else {
            sums <- rowsum(group$weight, row[group$i] + col[group$j], reorder = FALSE)
            replace(numeric(cells), as.integer(rownames(sums)), sums)
        }
    }
    table <- c(table, 0)
    table[pairs$first] + table[pairs$second]
}

# The expectation and variance of each pair's joins under random labelling
# without replacement of the n points with the category counts `counts`,
# from W's constants S0, S1 and S2 (Cliff and Ord), as spdep's
# joincount.multi() computes them with N = n: every point counts, those
# without neighbours too, since the labels are shuffled over all of them.
join_moments <- function(S, counts, pairs, n) {
    S0 <- sum(S@x)
    S1 <- sum((S + t(S))@x^2) / 2
    S2 <- sum((rowSums(S) + colSums(S))^2)
    N <- as.numeric(n)
    n1 <- N - 1
    n2 <- N - 2
    n3 <- N - 3
    na <- as.numeric(counts[pairs$a])
    nb <- as.numeric(counts[pairs$b])
    same <- pairs$a == pairs$b
    # Same-category pairs.
    Es <- S0 * na * (na - 1) / (2 * N * n1)
    Vs <- (S1 * na * (na - 1) / (N * n1) +
               (S2 - 2 * S1) * na * (na - 1) * (na - 2) / (N * n1 * n2) +
               (S0^2 + S1 - S2) * na * (na - 1) * (na - 2) * (na - 3) / (N * n1 * n2 * n3)) / 4 - Es^2
    # Pairs of two categories.
    Ed <- S0 * na * nb / (N * n1)
    Vd <- (2 * S1 * na * nb / (N * n1) +
               (S2 - 2 * S1) * na * nb * (na + nb - 2) / (N * n1 * n2) +
               4 * (S0^2 + S1 - S2) * na * (na - 1) * nb * (nb - 1) / (N * n1 * n2 * n3)) / 4 - Ed^2
    list(expectation = ifelse(same, Es, Ed), variance = ifelse(same, Vs, Vd))
}

# The standard deviates, NA where the variance is zero (a category of one
# point has no same joins to vary), with a warning where it is negative.
join_deviate <- function(joins, expectation, variance) {
    if (any(variance < 0)) {
        warnf("the variance of the join counts is negative for some pairs, whose deviates are NA: 'W' does not meet the assumptions of the test",
              class = "variance")
    }
    ifelse(variance > 0, (joins - expectation) / sqrt(pmax(variance, 0)), NA_real_)
}

# The permutation p-values: the share of the nsim simulated joins as far
# from the expectation as the observed ones or further, the observed
# counted among them, so that none is below 1 / (nsim + 1); two-sided,
# twice the smaller tail, at most 1.
join_mc_p_value <- function(sims, observed, nsim, alternative) {
    greater <- (rowSums(sims >= observed) + 1) / (nsim + 1)
    less <- (rowSums(sims <= observed) + 1) / (nsim + 1)
    switch(alternative, greater = greater, less = less, two.sided = pmin(1, 2 * pmin(greater, less)))
}

# The joins of every pair for each of the nsim permutations of the
# categories, a column each. Without a future plan, or for work too small
# to split, one sample.int(n) a simulation in turn from the session's
# generator, as moran_mc() draws them. Under a plan the simulations come in
# blocks whose size depends on n alone, each drawn from its own
# L'Ecuyer-CMRG stream, so that the result is the same whatever the number
# of workers.
join_permutations <- function(g, links, pairs, K, n, nsim) {
    edges <- sum(lengths(lapply(links, `[[`, "i")))
    # A simulation costs a few passes over the links and the draw of n
    # positions, about 100 multiply-adds a position.
    cost <- 4 * edges + 100 * n
    shared <- list(g = g, links = links, pairs = pairs, K = K, n = n)
    if (plan_set() && nsim * cost >= 2 * tuning("plan_work")) {
        block <- max(1L, tuning("permutation_values") %/% n)
        firsts <- seq.int(1, nsim, by = block)
        sizes <- pmin(block, nsim - firsts + 1)
        seeds <- stream_seeds(length(sizes))
        runs <- split_units(sizes * cost, plan_workers())
        pieces <- lapply(runs, function(r) list(sizes = sizes[r], seeds = seeds[r]))
        done <- run_pieces(pieces, join_piece, shared, length(sizes), "Join count permutations")
        return(do.call(cbind, done))
    }
    vapply(seq_len(nsim), function(k) pair_joins(g[sample.int(n)], links, pairs, K), numeric(length(pairs$a)))
}

# The simulated joins of a piece's blocks, each drawn from its own stream.
# A function of the package's namespace, so that a worker is sent its
# inputs alone.
join_piece <- function(piece, shared, step = NULL) {
    blocks <- lapply(seq_along(piece$sizes), function(b) {
        sims <- with_seed(piece$seeds[[b]], vapply(seq_len(piece$sizes[b]), function(k) {
            pair_joins(shared$g[sample.int(shared$n)], shared$links, shared$pairs, shared$K)
        }, numeric(length(shared$pairs$a))))
        if (!is.null(step)) step()
        sims
    })
    do.call(cbind, blocks)
}
