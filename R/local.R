# Local indicators of spatial association: local Moran's I and Getis-Ord's
# Gi of every point, with their moments conditional on the point's own
# value (as spdep's localmoran() and localG() compute them on
# mat2listw(W, style = "W")), and on request a conditional permutation test
# of each point. Both statistics are functions of a point's spatial lag, the
# weighted mean of its neighbours' values, so that one engine serves both:
# the lags of the permutations come from one table of draws shared by all
# points and all variables, as products of the drawn values with the
# points' weights, batch by batch.

local_moran <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05) {
    local_test(x, W, nsim, alternative, p.adjust, alpha, local_moran_statistic)
}

local_g <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05) {
    local_test(x, W, nsim, alternative, p.adjust, alpha, local_g_statistic)
}

check_nsim_local <- function(nsim) {
    if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < 0 || nsim != round(nsim)) {
        stop("'nsim' must be a whole number of at least 0", call. = FALSE)
    }
    as.integer(nsim)
}

check_p_adjust <- function(method) {
    methods <- stats::p.adjust.methods
    if (!is.character(method) || length(method) != 1L || is.na(choice <- pmatch(method, methods))) {
        stop("'p.adjust' must be one of ", paste0("\"", methods, "\"", collapse = ", "), call. = FALSE)
    }
    methods[choice]
}

check_alpha <- function(alpha) {
    if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha <= 0 || alpha >= 1) {
        stop("'alpha' must be a number between 0 and 1", call. = FALSE)
    }
    alpha
}

# The square root of a variance, NaN for a negative one (which a point that
# is its own neighbour can have) without R's warning.
root <- function(v) sqrt(ifelse(v < 0, NaN, v))

# A full collection of garbage after a step that left about `bytes` of
# temporaries, when they exceed 2^27 bytes (128 MB): R would let them pile
# up with those of the next steps, to several times the size of the result
# at n = 1e6. For smaller temporaries the collection would cost more than
# it saves.
collect_garbage <- function(bytes) if (bytes > 2^27) invisible(gc())

# The name of the column of the p-value of `alternative`, as spdep names it.
p_value_name <- function(symbol, alternative) {
    sign <- switch(alternative, two.sided = "!=", greater = ">", less = "<")
    sprintf("Pr(z %s E(%s))", sign, symbol)
}

# The test of each variable of x: a data frame, or a named list of them.
local_test <- function(x, W, nsim, alternative, p.adjust, alpha, statistic) {
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- check_nsim_local(nsim)
    vars <- test_variables(x, W, statistic$name)
    n <- nrow(W)
    w <- local_weights(W, statistic$name, nsim > 0)
    collect_garbage(12 * length(w$x))
    if (nsim > 0 && max(w$k) > n - 1L) {
        stop(sprintf("a point has %d neighbours, more than the %d other points whose values are permuted",
                     max(w$k), n - 1L), call. = FALSE)
    }
    X <- vars$columns(seq_len(vars$count))
    centred <- centre_columns(X)
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stop(sprintf("'x' has only constant columns: %s is undefined", statistic$name), call. = FALSE)
    }
    Z <- centred$z[, keep, drop = FALSE]
    X <- X[, keep, drop = FALSE]
    # The lags of the deviations and of the values, at once.
    lags <- w$d * as.matrix(w$S %*% cbind(Z, X))
    w$S <- NULL
    lz <- lags[, seq_along(keep), drop = FALSE]
    lx <- lags[, length(keep) + seq_along(keep), drop = FALSE]
    rm(lags)
    exact <- lapply(seq_along(keep), function(v) {
        statistic$exact(Z[, v], X[, v], lz[, v], lx[, v], w, n, centred$zz[keep[v]])
    })
    collect_garbage(300 * n * length(keep))
    simulated <- if (nsim > 0) {
        local_permutations(w, Z, lz, nsim, vapply(exact, `[[`, numeric(n), "orientation"))
    }
    collect_garbage(200 * n * length(keep))
    names <- row.names(W)
    results <- vector("list", vars$count)
    for (v in seq_along(keep)) {
        e <- exact[[v]]
        columns <- e$columns
        names(columns)[5] <- p_value_name(statistic$symbol, alternative)
        columns[[5]] <- p_value(columns[[4]], alternative)
        p <- columns[[5]]
        if (nsim > 0) {
            s <- simulated[[v]]
            moments <- statistic$simulated(s$mean, s$variance, e)
            symbol <- statistic$symbol
            sim <- list(moments$mean, moments$variance, (columns[[1]] - moments$mean) / root(moments$variance),
                        s$p[[alternative]], s$p$folded)
            names(sim) <- c(paste0(c("E.", "Var.", "Z."), symbol, " Sim"),
                            paste(p_value_name(symbol, alternative), "Sim"), "Pr(folded) Sim")
            columns <- c(columns, sim)
            p <- s$p[[alternative]]
        }
        significant <- stats::p.adjust(p, method) <= alpha
        cluster <- ifelse(!w$linked, "Isolated",
                          ifelse(!is.na(significant) & significant, e$group, "Not significant"))
        columns$cluster <- factor(cluster, levels = c(statistic$groups, "Not significant", "Isolated"))
        results[[keep[v]]] <- data.frame(columns, row.names = names, check.names = FALSE)
    }
    constant <- setdiff(seq_len(vars$count), keep)
    if (length(constant)) {
        # The same columns as the others, every value NA.
        template <- results[[keep[1L]]]
        template[] <- lapply(template, function(column) column[NA_integer_][seq_len(n)])
        results[constant] <- list(template)
        warning(sprintf("'x' has constant columns, whose tests are NA: %s",
                        name_list(vars$labels[constant])), call. = FALSE)
    }
    if (!vars$table) return(results[[1L]])
    setNames(results, vars$labels)
}

# W as the local tests read it: its compressed sparse copy S, for the lags;
# the number of neighbours k of each point, the reciprocals d of the row
# sums, and the sums of the standardised weights and of their squares; and,
# for the permutations, the weights grouped by point (x, point i's from
# p[i] + 1 on, in the order of their columns). One sort of the entries by
# their rows groups them, with far less memory than a transposed copy.
local_weights <- function(W, name, grouped) {
    S <- sparse_weights(W)
    r <- rowSums(S)
    # The entries are finite: a row sum that is not has overflowed.
    if (!all(is.finite(r))) stop("a row sum of 'W' overflows: rescale 'W'", call. = FALSE)
    rows <- standardise_rows(r, 1L, name)
    squares <- rowSums(new("dgCMatrix", i = S@i, p = S@p, x = S@x^2, Dim = S@Dim))
    collect_garbage(8 * length(S@x))
    k <- tabulate(S@i + 1L, nrow(S))
    w <- c(rows, list(S = S, k = k, Wi = r * rows$d, Wi2 = squares * rows$d^2))
    if (grouped) {
        by_row <- order(S@i, method = "radix")
        w$x <- S@x[by_row]
        w$p <- c(0L, cumsum(k))
    }
    w
}

# Local Moran's I of each point, I_i = z_i lag_i / s2 with s2 = sum(z^2) / n,
# with spdep's conditional moments (mlvar = TRUE). The quadrant is spdep's
# "mean" one: x against its mean, its lag against the mean of the lags.
local_moran_statistic <- list(
    name = "local Moran's I",
    symbol = "Ii",
    groups = c("High-High", "Low-Low", "Low-High", "High-Low"),
    exact = function(z, x, lz, lx, w, n, zz) {
        m2 <- zz / n
        Ii <- z / m2 * lz
        expectation <- -(z^2 * w$Wi) / ((n - 1) * m2)
        variance <- (z / m2)^2 * (n / (n - 2)) * (w$Wi2 - w$Wi^2 / (n - 1)) * (m2 - z^2 / (n - 1))
        high <- x > mean(x)
        lag_high <- lx > mean(lx)
        group <- ifelse(high, ifelse(lag_high, "High-High", "High-Low"),
                        ifelse(lag_high, "Low-High", "Low-Low"))
        list(columns = list(Ii = Ii, E.Ii = expectation, Var.Ii = variance,
                            Z.Ii = (Ii - expectation) / root(variance), p = NULL),
             group = group, orientation = z / m2)
    },
    # I_i is orientation_i times the lag.
    simulated = function(mean, variance, e) {
        list(mean = e$orientation * mean, variance = e$orientation^2 * variance)
    })

# Getis-Ord's Gi of each point, the lag of x over the sum of the other
# values, and its z-value as spdep's localG() computes it, here from the
# deviations z: with Z2 = sum(z^2), the others' mean less the mean of all
# is -z_i / (n - 1), so that lag_i - E(lag_i) = lag of z + Wi z_i / (n - 1),
# and their variance (Z2 - z_i^2) / (n - 1) - (z_i / (n - 1))^2. A point is
# "High" when its Gi exceeds its expectation.
local_g_statistic <- list(
    name = "Getis-Ord's Gi",
    symbol = "Gi",
    groups = c("High", "Low"),
    exact = function(z, x, lz, lx, w, n, zz) {
        others <- sum(x) - x
        deviation <- lz + w$Wi * z / (n - 1)
        spread <- (zz - z^2) / (n - 1) - (z / (n - 1))^2
        variance <- spread * ((n - 1) * w$Wi2 - w$Wi^2) / (n - 2)
        value <- deviation / root(variance)
        list(columns = list(Gi = lx / others, E.Gi = (lx - deviation) / others, Var.Gi = variance / others^2,
                            Z.Gi = value, p = NULL),
             group = ifelse(value > 0, "High", "Low"),
             orientation = 1 / others, mean = mean(x), others = others, Wi = w$Wi)
    },
    # Gi is (lag of z + Wi mean(x)) / others.
    simulated = function(mean, variance, e) {
        list(mean = (mean + e$Wi * e$mean) / e$others, variance = variance / e$others^2)
    })

# The entries of a batch's matrix of simulated lags, nsim by points, up to
# which a batch grows (the tests set it lower).
local_batch_entries <- function() getOption("quorvex.local_batch", 2^19)

# The conditional permutation test of every point with neighbours, for each
# column of Z (deviations from the mean) with lz its lags. Simulation s
# gives the neighbours of a point with k neighbours the values of
# draws[s, 1:k], k of n - 1 positions drawn without replacement, in which
# the point's own position i stands for position n: the values of the
# other n - 1 points. The draws are made once, simulation by simulation,
# and do not depend on the batches or the variables.
#
# Points are taken in the order of their numbers of neighbours, in batches:
# with V the drawn deviations of a batch's largest number of neighbours kb,
# and B the points' standardised weights, padded with zeros to kb rows, the
# product [V 1] [B; -lz] gives the simulated lags less the observed ones.
# The draws that hit a point's own position are mended in that matrix. Its
# signs count the simulations above and below the observed lag; those of
# the statistic follow from the orientation, the factor by which the
# statistic grows with the lag (its sign; ties when it is zero). Sums that
# differ from the observed lag by less than 2^-40 max |z| count as ties:
# the same values, summed in another order, can differ in their last bits.
local_permutations <- function(w, Z, lz, nsim, orientation) {
    n <- nrow(Z)
    k <- w$k
    kmax <- max(k)
    hash <- kmax <= (n - 1) / 2
    draws <- matrix(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = hash), integer(kmax)),
                    nsim, byrow = TRUE)

    # The draws of each point's own position among its first k.
    slot <- col(draws)
    hit <- which(slot <= k[draws])
    hit_point <- draws[hit]
    hit_sim <- row(draws)[hit]
    hit_weight <- w$x[w$p[hit_point] + slot[hit]] * w$d[hit_point]
    rm(slot)

    linked <- which(w$linked)
    points <- linked[order(k[linked])]
    place <- integer(n)
    place[points] <- seq_along(points)
    by_place <- order(place[hit_point])
    hit_point <- hit_point[by_place]
    hit_sim <- hit_sim[by_place]
    hit_weight <- hit_weight[by_place]
    hit_place <- place[hit_point]

    count <- ncol(Z)
    # Matrices of a column per variable, which the batches fill in place.
    above <- below <- means <- variances <- matrix(NA_real_, n, count)
    tolerance <- 2^-40 * apply(abs(Z), 2L, max)
    # The sums of the simulated lags and of their squares come, for the
    # points with at most sqrt(nsim) neighbours, from the column sums and
    # cross products of the drawn deviations, which cost less than a pass
    # over the simulated lags; for the others from those lags.
    gram <- min(kmax, floor(sqrt(nsim)))
    drawn <- lapply(seq_len(count), function(v) {
        V <- matrix(Z[draws[, seq_len(gram)], v], nsim)
        list(sums = colSums(V), products = crossprod(V))
    })
    columns <- lapply(seq_len(count), function(v) Z[, v])
    width <- max(1L, local_batch_entries() %/% nsim)
    # R collects garbage only once the memory allocated since the last
    # collection reaches a share of the memory in use: the temporaries of
    # the batches would pile up to the size of W and more. A collection of
    # the young objects after every 2^26 bytes of them keeps them below
    # that at the cost of a millisecond or so; the matrix of differences is
    # removed first, so that a collection never finds it alive and moves it
    # to an older generation, which only a full collection frees.
    allocated <- 0
    for (first in seq.int(1L, length(points), by = width)) {
        members <- first:min(first + width - 1L, length(points))
        batch <- points[members]
        kb <- k[batch[length(batch)]]
        counts <- k[batch]
        # Row 1 for the observed lags, then the weights.
        B <- matrix(0, kb + 1L, length(batch))
        B[cbind(sequence(counts) + 1L, rep.int(seq_along(batch), counts))] <-
            w$x[sequence(counts, from = w$p[batch] + 1L)] * rep.int(w$d[batch], counts)
        weights <- seq_len(kb) + 1L
        small <- kb <= gram
        before <- findInterval(first - 1L, hit_place)
        hits <- seq.int(before + 1L, length.out = findInterval(members[length(members)], hit_place) - before)
        column <- hit_place[hits] - first + 1L
        index <- cbind(hit_sim[hits], column)
        V <- matrix(1, nsim, kb + 1L)
        for (v in seq_len(count)) {
            z <- columns[[v]]
            lags <- lz[batch, v]
            V[, weights] <- z[draws[, seq_len(kb)]]
            B[1L, ] <- -lags
            D <- V %*% B
            mend <- hit_weight[hits] * (z[n] - z[hit_point[hits]])
            if (small) {
                Bw <- B[weights, , drop = FALSE]
                sums <- drop(drawn[[v]]$sums[seq_len(kb)] %*% Bw)
                squares <- .colSums(Bw * (drawn[[v]]$products[seq_len(kb), seq_len(kb), drop = FALSE] %*% Bw),
                                    kb, length(batch))
                # A simulated lag L that a hit changes by m adds m to the
                # sum and 2 L m + m^2 to the sum of squares.
                old <- D[index] + lags[column]
                change <- rowsum(cbind(mend, (2 * old + mend) * mend), column)
                changed <- as.integer(rownames(change))
                sums[changed] <- sums[changed] + change[, 1L]
                squares[changed] <- squares[changed] + change[, 2L]
                D[index] <- D[index] + mend
            } else {
                D[index] <- D[index] + mend
                differences <- .colSums(D, nsim, length(batch))
                squares <- .colSums(D * D, nsim, length(batch))
                sums <- differences + nsim * lags
                # The sums of squares of the lags, from those of their
                # differences from the observed lag.
                squares <- squares + 2 * lags * differences + nsim * lags^2
            }
            higher <- .colSums(D > tolerance[v], nsim, length(batch))
            lower <- .colSums(D < -tolerance[v], nsim, length(batch))
            direction <- sign(orientation[batch, v])
            above[batch, v] <- ifelse(direction > 0, nsim - lower, ifelse(direction < 0, nsim - higher, nsim))
            below[batch, v] <- ifelse(direction > 0, nsim - higher, ifelse(direction < 0, nsim - lower, nsim))
            means[batch, v] <- sums / nsim
            variances[batch, v] <- (squares - sums^2 / nsim) / (nsim - 1)
            allocated <- allocated + 24 * length(D)
            rm(D)
            if (allocated > 2^26) {
                gc(full = FALSE)
                allocated <- 0
            }
        }
    }
    lapply(seq_len(count), function(v) {
        a <- above[, v]
        b <- below[, v]
        # The rank of the observed statistic among all nsim + 1, ties
        # averaged, from below and from above.
        rank <- nsim - a + 1 + (a + b - nsim) / 2
        list(mean = means[, v], variance = variances[, v], p = list(
            greater = (a + 1) / (nsim + 1),
            less = (b + 1) / (nsim + 1),
            two.sided = pmin(1, 2 * pmin(rank, nsim + 2 - rank) / (nsim + 1)),
            folded = (pmin(a, b) + 1) / (nsim + 1)))
    })
}
