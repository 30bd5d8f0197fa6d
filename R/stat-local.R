# Local indicators of spatial association: local Moran's I and Getis-Ord's
# Gi of every point, with their moments conditional on the point's own
# value (as spdep's localmoran() and localG() compute them on
# mat2listw(W, style = "W")), and on request a conditional permutation test
# of each point. Both statistics are functions of a point's spatial lag, the
# weighted mean of its neighbours' values, so that one engine serves both:
# the lags of the permutations come from one table of draws shared by all
# points and all variables, as products of the drawn values with the
# points' weights, batch by batch.

# The name of the column of the p-value of `alternative`, as spdep names it.
p_value_name <- function(symbol, alternative) {
    sign <- switch(alternative, two.sided = "!=", greater = ">", less = "<")
    sprintf("Pr(z %s E(%s))", sign, symbol)
}

# W as the local tests read it: its compressed sparse copy S, for the lags;
# the number of neighbours k of each point, the reciprocals d of the row
# sums, and the sums of the standardised weights and of their squares; and,
# for the permutations, the weights grouped by point (x, point i's from
# p[i] + 1 on, in the order of their columns). One sort of the entries by
# their rows groups them, with far less memory than a transposed copy.
# `pace` is told of the temporaries left behind.
#
# With `self` (see self_shares()), W's diagonal is left out and its rows
# standardised again: the point's own weight is then `self`, its share of
# its row, and the weights of the others are scaled by 1 - self.
prepare_local <- function(W, name, grouped, pace, self = NULL) {
    w <- prepare_weights(W, 1L, name)
    S <- w$W
    if (!is.null(self)) {
        S <- off_diagonal(S)
        w$r <- rowSums(S)
        w[c("linked", "d", "m")] <- standardise_rows(w$r, 1L, name)
        w$self <- self_shares(S, w$linked, w$d, self)
    }
    d <- w$d
    squares <- rowSums(new("dgCMatrix", i = S@i, p = S@p, x = S@x^2, Dim = S@Dim))
    pace(8 * length(S@x))
    k <- tabulate(S@i + 1L, nrow(S))
    w <- c(w[c("linked", "d", "m", "self")], list(S = S, k = k, Wi = w$r * d, Wi2 = squares * d^2))
    if (grouped) {
        by_row <- order(S@i, method = "radix")
        w$x <- S@x[by_row]
        w$p <- c(0L, cumsum(k))
    }
    w
}

# W less its diagonal, the entries of its points with themselves.
off_diagonal <- function(S) {
    column <- rep.int(seq_len(ncol(S)) - 1L, diff(S@p))
    keep <- S@i != column
    if (all(keep)) return(S)
    new("dgCMatrix", i = S@i[keep], p = c(0L, cumsum(tabulate(column[keep] + 1L, ncol(S)))), x = S@x[keep],
        Dim = S@Dim, Dimnames = S@Dimnames)
}

# The share of its own point in each row of W* with the point counted among
# its neighbours (zero for the points without neighbours): for `self` TRUE,
# the weight of the nearest neighbour, the largest of the row, so that the
# row of W* is W's row and that weight, standardised again; for a number,
# that number.
self_shares <- function(S, linked, d, self) {
    if (!isTRUE(self)) return(ifelse(linked, self, 0))
    largest <- numeric(nrow(S))
    # Assigned in increasing order, the last, the largest, stays.
    by_size <- order(S@x)
    largest[S@i[by_size] + 1L] <- S@x[by_size]
    ifelse(linked, largest * d / (1 + largest * d), 0)
}

# A local statistic: its name for messages, its symbol for the columns, the
# groups of its cluster map, `exact`, the statistic of each point with its
# moments, standard deviate, group and orientation (see
# local_permutations()), and `simulated`, the mean and variance of the
# statistic from those of the simulated lags.
#
# Local Moran's quadrant of each point: x against its mean, the lag
# against the mean of the lags.
moran_quadrant <- function(x, lx) {
    lag_high <- lx > mean(lx)
    ifelse(x > mean(x), ifelse(lag_high, "High-High", "High-Low"), ifelse(lag_high, "Low-High", "Low-Low"))
}

# Local Moran's I of each point, I_i = z_i lag_i / s2 with s2 = sum(z^2) / n,
# with spdep's conditional moments (mlvar = TRUE). The quadrant is spdep's
# "mean" one: x against its mean, its lag against the mean of the lags.
local_moran_statistic <- list(
    name = "local Moran's I",
    symbol = "Ii",
    groups = c("High-High", "Low-Low", "Low-High", "High-Low"),
    exact = function(z, x, lz, lx, w, n, zz, ...) {
        m2 <- zz / n
        Ii <- z / m2 * lz
        expectation <- -(z^2 * w$Wi) / ((n - 1) * m2)
        variance <- (z / m2)^2 * (n / (n - 2)) * (w$Wi2 - w$Wi^2 / (n - 1)) * (m2 - z^2 / (n - 1))
        group <- moran_quadrant(x, lx)
        list(estimate = Ii, expectation = expectation, variance = variance,
             deviate = (Ii - expectation) / root(variance), group = group, orientation = z / m2)
    },
    # I_i is orientation_i times the lag.
    simulated = function(mean, variance, e) {
        list(mean = e$orientation * mean, variance = e$orientation^2 * variance)
    })

# The bivariate local Moran's I of each point, x against the lag of y as
# spdep's localmoran_bv() computes it, both standardised (divisor n - 1):
# I_i = a_i lag_i(b). Its moments are those of the conditional permutation,
# the lag of b drawn without replacement from the N = n - 1 other values of
# b: their mean is -b_i / N and their variance (N - b_i^2) / N - (b_i / N)^2,
# as for Gi. The quadrant is local Moran's, x against its mean, the lag of y
# against the mean of the lags.
local_moran_bv_statistic <- list(
    name = "bivariate local Moran's I",
    symbol = "Ibvi",
    groups = c("High-High", "Low-Low", "Low-High", "High-Low"),
    exact = function(z, x, lz, lx, w, n, zz, other) {
        N <- n - 1
        a <- z / sqrt(zz / N)
        scale <- sqrt(other$zz / N)
        b <- other$z / scale
        Ii <- a * lz / scale
        spread <- (N - b^2) / N - (b / N)^2
        expectation <- -a * w$Wi * b / N
        variance <- a^2 * spread * (N * w$Wi2 - w$Wi^2) / (N - 1)
        group <- moran_quadrant(x, lx)
        list(estimate = Ii, expectation = expectation, variance = variance,
             deviate = (Ii - expectation) / root(variance), group = group, orientation = a / scale)
    },
    simulated = local_moran_statistic$simulated)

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
    exact = function(z, x, lz, lx, w, n, zz, ...) {
        others <- sum(x) - x
        deviation <- lz + w$Wi * z / (n - 1)
        spread <- (zz - z^2) / (n - 1) - (z / (n - 1))^2
        variance <- spread * ((n - 1) * w$Wi2 - w$Wi^2) / (n - 2)
        value <- deviation / root(variance)
        list(estimate = lx / others, expectation = (lx - deviation) / others, variance = variance / others^2,
             deviate = value, group = ifelse(value > 0, "High", "Low"),
             orientation = 1 / others, mean = mean(x), others = others, Wi = w$Wi)
    },
    # Gi is (lag of z + Wi mean(x)) / others.
    simulated = function(mean, variance, e) {
        list(mean = (mean + e$Wi * e$mean) / e$others, variance = variance / e$others^2)
    })

# Getis-Ord's Gi* of each point, the lag of x on W* (W with the point among
# its neighbours, see prepare_local()) over the sum of all values, and its
# z-value as spdep's localG() computes it for a weights list that includes
# the points themselves: with s the point's share of its row of W*, its lag
# is s x_i + (1 - s) lag_i, lag_i that of the others, its expectation the
# mean of x, its variance sum(z^2) / n (n S1 - 1) / (n - 1) with S1 = s^2 +
# (1 - s)^2 Wi2 the sum of the squared weights of the row of W*. The
# permutations draw the others' values alone, so that Gi* is (1 - s) / sum(x)
# times their lag, plus a constant.
local_g_star_statistic <- list(
    name = "Getis-Ord's Gi*",
    symbol = "G*i",
    groups = c("High", "Low"),
    exact = function(z, x, lz, lx, w, n, zz, ...) {
        s <- w$self
        total <- sum(x)
        lag <- s * x + (1 - s) * lx
        deviation <- s * z + (1 - s) * lz
        squares <- ifelse(w$linked, s^2 + (1 - s)^2 * w$Wi2, 0)
        variance <- zz / n * (n * squares - w$Wi^2) / (n - 1)
        value <- deviation / root(variance)
        list(estimate = lag / total, expectation = (lag - deviation) / total, variance = variance / total^2,
             deviate = value, group = ifelse(value > 0, "High", "Low"),
             orientation = (1 - s) / total, own = s * x + (1 - s) * w$Wi * mean(x), share = 1 - s, total = total)
    },
    # Gi* is (own part + share times the lag of z) / sum(x).
    simulated = function(mean, variance, e) {
        list(mean = (e$own + e$share * mean) / e$total, variance = e$share^2 * variance / e$total^2)
    })

# A piece of the permutation tests: the points in sorted places `members`
# (whole batches), their rows of the weights and of the lags and
# orientations, and the draws that hit their own positions, with the hits'
# places counted from the piece's first. For a worker (`compact`) the rows
# are copied out, a point's rows then found at its place in the piece;
# in this process they are W's own, found at the point's number.
local_piece <- function(w, lz, orientation, hits, points, members, compact) {
    ids <- points[members]
    within <- hits$place >= members[1L] & hits$place <= members[length(members)]
    piece_hits <- lapply(hits, `[`, within)
    piece_hits$place <- piece_hits$place - (members[1L] - 1L)
    if (!compact) {
        return(list(at = ids, k = w$k, x = w$x, p = w$p, d = w$d, lz = lz, orientation = orientation,
                    hits = piece_hits))
    }
    k <- w$k[ids]
    list(at = seq_along(ids), k = k, x = w$x[sequence(k, from = w$p[ids] + 1L)], p = c(0L, cumsum(k)),
         d = w$d[ids], lz = lz[ids, , drop = FALSE], orientation = orientation[ids, , drop = FALSE],
         hits = piece_hits)
}

# The standardised weights of the points `batch` of a piece, a column each,
# padded with zeros to kb rows (their largest number of neighbours) below a
# first row left for the observed lags.
batch_weights <- function(piece, batch, kb) {
    counts <- piece$k[batch]
    B <- matrix(0, kb + 1L, length(batch))
    B[cbind(sequence(counts) + 1L, rep.int(seq_along(batch), counts))] <-
        piece$x[sequence(counts, from = piece$p[batch] + 1L)] * rep.int(piece$d[batch], counts)
    B
}

# The draws of the batch of places `members` of a piece that hit their
# points' own positions: their places among the piece's hits (`mine`), the
# column of their point in the batch, and their places in the matrix of
# simulated lags (`index`, simulation and column).
batch_hits <- function(hits, members) {
    first <- members[1L]
    before <- findInterval(first - 1L, hits$place)
    mine <- seq.int(before + 1L, length.out = findInterval(members[length(members)], hits$place) - before)
    column <- hits$place[mine] - first + 1L
    list(mine = mine, column = column, index = cbind(hits$sim[mine], column))
}

# The sums of the simulated lags of a batch of `width` points and of their
# squares, for points with at most `gram` neighbours, from the column sums
# and cross products of the drawn deviations (`drawn`) and the weights Bw;
# then mended for the draws that hit a point's own position: a simulated
# lag L (`old`) that a hit changes by m adds m to the sum and 2 L m + m^2 to
# the sum of squares.
gram_moments <- function(drawn, Bw, kb, width, old, mend, column) {
    sums <- drop(drawn$sums[seq_len(kb)] %*% Bw)
    squares <- .colSums(Bw * (drawn$products[seq_len(kb), seq_len(kb), drop = FALSE] %*% Bw), kb, width)
    change <- rowsum(cbind(mend, (2 * old + mend) * mend), column)
    changed <- as.integer(rownames(change))
    sums[changed] <- sums[changed] + change[, 1L]
    squares[changed] <- squares[changed] + change[, 2L]
    list(sums = sums, squares = squares)
}

# The same sums from D, the mended simulated lags less the observed ones
# (`lags`) of `width` points: those of the squares from the squares of the
# differences.
lag_moments <- function(D, lags, nsim, width) {
    differences <- .colSums(D, nsim, width)
    squares <- .colSums(D * D, nsim, width)
    list(sums = differences + nsim * lags, squares = squares + 2 * lags * differences + nsim * lags^2)
}

# The batch of a piece's points that starts at its place `first` (of
# `size`): its members (places in the piece) and points, the largest number
# of neighbours kb among them (the last, as the points are sorted by it),
# their weights (batch_weights()), the draws that hit their own positions
# (batch_hits()), and the matrix V of nsim rows whose first column is 1 and
# whose others take the drawn values.
batch_start <- function(piece, shared, first, size, nsim) {
    members <- first:min(first + shared$width - 1L, size)
    batch <- piece$at[members]
    kb <- piece$k[batch[length(batch)]]
    list(members = members, batch = batch, width = length(batch), kb = kb,
         B = batch_weights(piece, batch, kb), weights = seq_len(kb) + 1L,
         hit = batch_hits(piece$hits, members), V = matrix(1, nsim, kb + 1L))
}

# The permutation tests of a piece's points, batch by batch: matrices of a
# row for each of its points (in their sorted order) and a column for each
# variable, of the simulations above and below the observed statistic and
# of the mean and variance of the simulated lags. A function of the
# package's namespace, so that a worker is sent the piece and `shared`
# alone; `step` (or NULL) is told of each batch done.
#
# With V the drawn deviations of a batch's largest number of neighbours kb,
# and B the points' standardised weights (batch_weights()), the product
# [V 1] [B; -lz] gives the simulated lags less the observed ones. The draws
# that hit a point's own position are mended in that matrix. Its signs count
# the simulations above and below the observed lag; those of the statistic
# follow from the orientation, the factor by which the statistic grows with
# the lag (its sign; ties when it is zero). Sums that differ from the
# observed lag by less than 2^-40 max |z| count as ties: the same values,
# summed in another order, can differ in their last bits.
permute_batches <- function(piece, shared, step = NULL) {
    draws <- shared$draws
    Z <- shared$Z
    n <- nrow(Z)
    nsim <- nrow(draws)
    count <- ncol(Z)
    size <- length(piece$at)
    above <- below <- means <- variances <- matrix(NA_real_, size, count)
    columns <- lapply(seq_len(count), function(v) Z[, v])
    # The temporaries of the batches would pile up to the size of W and
    # more: the young ones are collected after every 2^26 bytes. The matrix
    # of differences is removed first, so that a collection never finds it
    # alive and moves it to an older generation, which only a full
    # collection frees.
    pace <- garbage_pacer(2^26)
    if (!is.null(shared$groups)) return(permute_combined(piece, shared, step, pace))
    for (first in seq.int(1L, size, by = shared$width)) {
        b <- batch_start(piece, shared, first, size, nsim)
        B <- b$B
        V <- b$V
        small <- b$kb <= shared$gram
        for (v in seq_len(count)) {
            z <- columns[[v]]
            lags <- piece$lz[b$batch, v]
            V[, b$weights] <- z[draws[, seq_len(b$kb)]]
            B[1L, ] <- -lags
            D <- V %*% B
            mend <- piece$hits$weight[b$hit$mine] * (z[n] - z[piece$hits$point[b$hit$mine]])
            if (small) {
                moments <- gram_moments(shared$drawn[[v]], B[b$weights, , drop = FALSE], b$kb, b$width,
                                        D[b$hit$index] + lags[b$hit$column], mend, b$hit$column)
            }
            D[b$hit$index] <- D[b$hit$index] + mend
            if (!small) moments <- lag_moments(D, lags, nsim, b$width)
            higher <- .colSums(D > shared$tolerance[v], nsim, b$width)
            lower <- .colSums(D < -shared$tolerance[v], nsim, b$width)
            direction <- sign(piece$orientation[b$batch, v])
            above[b$members, v] <- ifelse(direction > 0, nsim - lower, ifelse(direction < 0, nsim - higher, nsim))
            below[b$members, v] <- ifelse(direction > 0, nsim - higher, ifelse(direction < 0, nsim - lower, nsim))
            means[b$members, v] <- moments$sums / nsim
            variances[b$members, v] <- (moments$squares - moments$sums^2 / nsim) / (nsim - 1)
            left <- 24 * length(D)
            rm(D)
            pace(left)
        }
        if (!is.null(step)) step()
    }
    list(above = above, below = below, means = means, variances = variances)
}

# permute_batches() for statistics that are sums of the lags of several
# columns of Z: group g of `shared$groups` names the columns whose simulated
# lags, less the observed ones and times the points' coefficients (the
# `orientation` of the piece, a column each), add up to the simulated
# statistic less the observed one. The counts come from the signs of that
# sum, the means and variances are those of the sum itself; the columns of
# the results are the groups.
permute_combined <- function(piece, shared, step, pace) {
    draws <- shared$draws
    Z <- shared$Z
    n <- nrow(Z)
    nsim <- nrow(draws)
    groups <- shared$groups
    size <- length(piece$at)
    above <- below <- means <- variances <- matrix(NA_real_, size, length(groups))
    for (first in seq.int(1L, size, by = shared$width)) {
        b <- batch_start(piece, shared, first, size, nsim)
        B <- b$B
        V <- b$V
        for (g in seq_along(groups)) {
            total <- 0
            for (v in groups[[g]]) {
                z <- Z[, v]
                V[, b$weights] <- z[draws[, seq_len(b$kb)]]
                B[1L, ] <- -piece$lz[b$batch, v]
                D <- V %*% B
                D[b$hit$index] <- D[b$hit$index] +
                    piece$hits$weight[b$hit$mine] * (z[n] - z[piece$hits$point[b$hit$mine]])
                total <- total + D * rep(piece$orientation[b$batch, v], each = nsim)
                rm(D)
            }
            sums <- .colSums(total, nsim, b$width)
            above[b$members, g] <- nsim - .colSums(total < -shared$tolerance[g], nsim, b$width)
            below[b$members, g] <- nsim - .colSums(total > shared$tolerance[g], nsim, b$width)
            means[b$members, g] <- sums / nsim
            variances[b$members, g] <- (.colSums(total * total, nsim, b$width) - sums^2 / nsim) / (nsim - 1)
            left <- 8 * length(total) * (length(groups[[g]]) + 2)
            rm(total)
            pace(left)
        }
        if (!is.null(step)) step()
    }
    list(above = above, below = below, means = means, variances = variances)
}

# The table of draws of the local permutations: simulation s gives the
# neighbours of a point with k neighbours the values of draws[s, 1:k], k of
# n - 1 positions drawn without replacement, in which the point's own
# position i stands for position n. Made once, simulation by simulation, in
# this process.
local_draws <- function(n, kmax, nsim) {
    hash <- kmax <= (n - 1) / 2
    matrix(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = hash), integer(kmax)),
           nsim, byrow = TRUE)
}

# The draws of each point's own position among its first k: the point, the
# simulation, the weight of the neighbour whose value it stands for, and the
# point's place among the sorted `points`, in the order of those places.
own_draws <- function(draws, w, points) {
    slot <- col(draws)
    hit <- which(slot <= w$k[draws])
    hit_point <- draws[hit]
    hit_sim <- row(draws)[hit]
    hit_weight <- w$x[w$p[hit_point] + slot[hit]] * w$d[hit_point]
    rm(slot)
    place <- integer(length(w$k))
    place[points] <- seq_along(points)
    by_place <- order(place[hit_point])
    list(point = hit_point[by_place], sim = hit_sim[by_place], weight = hit_weight[by_place],
         place = place[hit_point][by_place])
}

# What every piece needs: the draws, the deviations Z, the tolerance of
# each variable's ties, the batches' width and, for the points with at most
# `gram` = sqrt(nsim) neighbours, the column sums and cross products of the
# drawn deviations of each variable, which cost less than a pass over the
# simulated lags.
#
# With `groups` (see permute_combined()), the tolerance of each group's ties
# is 2^-40 times the largest sum of its coefficients times its deviations,
# and the cross products are left out.
local_shared <- function(draws, Z, kmax, groups = NULL, orientation = NULL) {
    nsim <- nrow(draws)
    if (!is.null(groups)) {
        scale <- apply(abs(Z), 2L, max) * apply(abs(orientation), 2L, max)
        return(list(draws = draws, Z = Z, groups = groups, width = max(1L, tuning("local_batch") %/% nsim),
                    tolerance = 2^-40 * vapply(groups, function(g) sum(scale[g]), 0)))
    }
    gram <- min(kmax, floor(sqrt(nsim)))
    drawn <- lapply(seq_len(ncol(Z)), function(v) {
        V <- matrix(Z[draws[, seq_len(gram)], v], nsim)
        list(sums = colSums(V), products = crossprod(V))
    })
    list(draws = draws, Z = Z, tolerance = 2^-40 * apply(abs(Z), 2L, max), drawn = drawn,
         gram = gram, width = max(1L, tuning("local_batch") %/% nsim))
}

# The permutation p-values of each variable from the counts of simulations
# `above` and `below` its statistics, with the mean and variance of the
# simulated lags: a list a variable.
local_p_values <- function(above, below, means, variances, nsim) {
    lapply(seq_len(ncol(above)), function(v) {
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

# The conditional permutation test of every point with neighbours, for each
# column of Z (deviations from the mean) with lz its lags, from one table of
# draws (local_draws()) that does not depend on the batches, the variables
# or the workers.
#
# Points are taken in the order of their numbers of neighbours, in batches
# of `width` points (see permute_batches()); consecutive batches make the
# pieces that the workers of a future plan take, each piece with the rows
# of W of its own points and the whole table of draws, so that every batch
# is computed as one process computes it.
#
# With `groups`, the statistics are sums over the columns of each group (see
# permute_combined()), `orientation` their coefficients, and the results a
# column a group.
local_permutations <- function(w, Z, lz, nsim, orientation, groups = NULL) {
    n <- nrow(Z)
    k <- w$k
    kmax <- max(k)
    draws <- local_draws(n, kmax, nsim)
    linked <- which(w$linked)
    points <- linked[order(k[linked])]
    hits <- own_draws(draws, w, points)
    shared <- local_shared(draws, Z, kmax, groups, orientation)
    rm(draws)
    width <- shared$width

    # A batch costs, a point, simulation and variable, kb + 1 multiply-adds
    # (kb its largest number of neighbours) and as much again as about 60
    # of them for the counts and sums over the simulated lags.
    starts <- seq.int(1L, length.out = ceiling(length(points) / width), by = width)
    ends <- pmin(starts + width - 1L, length(points))
    # Three runs a worker, taken in turn as workers come free, even out
    # the workers that run slower than others.
    runs <- split_units(nsim * (k[points[ends]] + 61) * (ends - starts + 1) * ncol(Z), 3L * plan_workers())
    parallel <- length(runs) > 1L && plan_workers() > 1L
    places <- lapply(runs, function(b) starts[b[1L]]:ends[b[length(b)]])
    pieces <- lapply(places, function(members) {
        local_piece(w, lz, orientation, hits, points, members, compact = parallel)
    })
    rm(hits)
    done <- run_pieces(pieces, permute_batches, shared, length(starts), "Local permutations")
    rm(pieces)

    # Matrices of a column per variable, filled piece by piece.
    outputs <- if (is.null(groups)) ncol(Z) else length(groups)
    above <- below <- means <- variances <- matrix(NA_real_, n, outputs)
    for (r in seq_along(runs)) {
        at <- points[places[[r]]]
        above[at, ] <- done[[r]]$above
        below[at, ] <- done[[r]]$below
        means[at, ] <- done[[r]]$means
        variances[at, ] <- done[[r]]$variances
        done[r] <- list(NULL)
    }
    local_p_values(above, below, means, variances, nsim)
}

# The data frame of one variable's local tests, the columns named as spdep
# names them: from `e`, what statistic$exact() gave, and `s`, what
# local_permutations() gave (NULL without permutations). The cluster of a
# point is its group where its p-value, adjusted by `method`, is at most
# alpha.
local_frame <- function(e, s, statistic, linked, alternative, method, alpha, ids) {
    symbol <- statistic$symbol
    p_name <- p_value_name(symbol, alternative)
    columns <- list(e$estimate, e$expectation, e$variance, e$deviate, p_value(e$deviate, alternative))
    names(columns) <- c(paste0(c("", "E.", "Var.", "Z."), symbol), p_name)
    p <- columns[[p_name]]
    if (!is.null(s)) {
        moments <- statistic$simulated(s$mean, s$variance, e)
        sim <- list(moments$mean, moments$variance, (e$estimate - moments$mean) / root(moments$variance),
                    s$p[[alternative]], s$p$folded)
        names(sim) <- c(paste0(c("E.", "Var.", "Z."), symbol, " Sim"), paste(p_name, "Sim"), "Pr(folded) Sim")
        columns <- c(columns, sim)
        p <- s$p[[alternative]]
    }
    significant <- stats::p.adjust(p, method) <= alpha
    cluster <- ifelse(!linked, "Isolated", ifelse(!is.na(significant) & significant, e$group, "Not significant"))
    columns$cluster <- factor(cluster, levels = c(statistic$groups, "Not significant", "Isolated"))
    data.frame(columns, row.names = ids, check.names = FALSE)
}

# What a local test returns: for one variable its data frame, for many a
# list of them named by the variables, those of the constant columns (not
# in `keep`) with the same columns, every value NA.
local_result <- function(vars, keep, exact, simulated, statistic, linked, alternative, method, alpha, ids) {
    results <- vector("list", vars$count)
    for (v in seq_along(keep)) {
        results[[keep[v]]] <- local_frame(exact[[v]], simulated[[v]], statistic, linked,
                                          alternative, method, alpha, ids)
    }
    constant <- setdiff(seq_len(vars$count), keep)
    if (length(constant)) {
        template <- results[[keep[1L]]]
        template[] <- lapply(template, function(column) column[NA_integer_][seq_len(nrow(template))])
        results[constant] <- list(template)
        warn_constant(vars$labels[constant])
    }
    if (!vars$table) return(results[[1L]])
    setNames(results, vars$labels)
}

# For nsim permutations: no point with more neighbours than the others
# whose values are drawn, and a warning where no permutation p-value can be
# as small as alpha (nsim permutations give 1 / (nsim + 1) at least, so that
# no point would be significant). Given once x and W have passed their
# checks, so that a call refused for them does not warn first.
check_permutable <- function(w, n, nsim, alpha) {
    if (nsim > 0 && max(w$k) > n - 1L) {
        stopf("a point has %d neighbours, more than the %d other points whose values are permuted",
              max(w$k), n - 1L, class = "W")
    }
    if (nsim > 0L && alpha < 1 / (nsim + 1)) {
        warnf("'alpha' = %g is below 1 / (nsim + 1) = %g, the smallest p-value of nsim = %d permutations: no point can be significant",
              alpha, 1 / (nsim + 1), nsim, class = "argument")
    }
}

# The variables of y whose lags the bivariate statistic takes, one for each
# of x's `count` variables (y's one variable for all, or y's v-th for x's),
# those of x's non-constant ones `keep`: their deviations z, values x and
# sums of squares zz.
lagged_variables <- function(y, W, what, rows, count, keep) {
    vars <- test_variables(y, W, what, rows, "y")
    if (vars$count != 1L && vars$count != count) {
        stopf("'y' has %d variables but 'x' has %d: give one for all or one for each", vars$count, count,
              class = "x")
    }
    Y <- vars$columns(seq_len(vars$count))
    centred <- centre_columns(Y)
    if (any(centred$constant)) {
        stopf("'y' has constant columns: %s is undefined: %s", what, name_list(vars$labels[centred$constant]),
              class = "x")
    }
    pick <- if (vars$count == 1L) rep(1L, length(keep)) else keep
    list(z = centred$z[, pick, drop = FALSE], x = Y[, pick, drop = FALSE], zz = centred$zz[pick])
}

# The tests of each variable of x: the statistic of every point, and its
# permutation test where nsim > 0. Steps whose temporaries exceed 2^27
# bytes (128 MB) are followed by a full collection: R would let them pile
# up with those of the next steps, to several times the size of the result
# at n = 1e6. For smaller temporaries the collection would cost more than
# it saves.
#
# With `y`, the lags are those of y's variables (one for all of x's, or one
# each), which the permutations draw; statistic$exact() is then given the
# deviations of the variable and their sum of squares as its last argument.
local_test <- function(x, W, nsim, alternative, p.adjust, alpha, variables, statistic, self = NULL, y = NULL) {
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- as.integer(check_nsim(nsim, 0L))
    rows <- check_orientation(variables)
    vars <- test_variables(x, W, statistic$name, rows)
    W <- vars$W
    vars$W <- NULL
    n <- nrow(W)
    pace <- garbage_pacer(2^27, full = TRUE, carry = FALSE)
    w <- prepare_local(W, statistic$name, nsim > 0, pace, self)
    pace(12 * length(w$x))
    check_permutable(w, n, nsim, alpha)
    X <- vars$columns(seq_len(vars$count))
    centred <- centre_columns(X)
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stopf("'x' has only constant columns: %s is undefined", statistic$name, class = "x")
    }
    Z <- centred$z[, keep, drop = FALSE]
    X <- X[, keep, drop = FALSE]
    lagged <- list(z = Z, x = X, zz = NULL)
    if (!is.null(y)) lagged <- lagged_variables(y, W, statistic$name, rows, vars$count, keep)
    # The lags of the deviations and of the values, at once.
    lags <- w$d * as.matrix(w$S %*% cbind(lagged$z, lagged$x))
    w$S <- NULL
    lz <- lags[, seq_along(keep), drop = FALSE]
    lx <- lags[, length(keep) + seq_along(keep), drop = FALSE]
    rm(lags)
    exact <- lapply(seq_along(keep), function(v) {
        other <- if (!is.null(lagged$zz)) list(z = lagged$z[, v], zz = lagged$zz[v])
        statistic$exact(Z[, v], X[, v], lz[, v], lx[, v], w, n, centred$zz[keep[v]], other)
    })
    pace(300 * n * length(keep))
    simulated <- if (nsim > 0) {
        local_permutations(w, lagged$z, lz, nsim, vapply(exact, `[[`, numeric(n), "orientation"))
    }
    pace(200 * n * length(keep))
    local_result(vars, keep, exact, simulated, statistic, w$linked, alternative, method, alpha, row.names(W))
}

local_moran <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05,
                        variables = "columns", y = NULL) {
    if (inherits(W, "weights_parts")) {
        return(local_test_parts(x, W, nsim, alternative, p.adjust, alpha, variables,
                                if (is.null(y)) local_moran_statistic else local_moran_bv_statistic, y = y))
    }
    if (!is.null(y)) {
        return(local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_moran_bv_statistic, y = y))
    }
    local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_moran_statistic)
}

local_g <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05,
                    variables = "columns", star = FALSE) {
    if (!(isTRUE(star) || isFALSE(star) || (is.numeric(star) && length(star) == 1L && !is.na(star) &&
                                            star > 0 && star < 1))) {
        stopf("'star' must be TRUE, FALSE or a number between 0 and 1")
    }
    if (inherits(W, "weights_parts")) {
        return(local_test_parts(x, W, nsim, alternative, p.adjust, alpha, variables,
                                if (isFALSE(star)) local_g_statistic else local_g_star_statistic,
                                if (!isFALSE(star)) as.vector(star)))
    }
    if (isFALSE(star)) return(local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_g_statistic))
    local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_g_star_statistic, as.vector(star))
}
