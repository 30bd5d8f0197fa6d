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
# With groups of points, both means are those of the point's group
# (w$mean, see local_grouping()).
moran_quadrant <- function(x, lx, w) {
    lag_high <- lx > w$mean(lx)
    ifelse(x > w$mean(x), ifelse(lag_high, "High-High", "High-Low"), ifelse(lag_high, "Low-High", "Low-Low"))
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
        group <- moran_quadrant(x, lx, w)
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
        group <- moran_quadrant(x, lx, w)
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
        others <- w$within(x) - x
        deviation <- lz + w$Wi * z / (n - 1)
        spread <- (zz - z^2) / (n - 1) - (z / (n - 1))^2
        variance <- spread * ((n - 1) * w$Wi2 - w$Wi^2) / (n - 2)
        value <- deviation / root(variance)
        list(estimate = lx / others, expectation = (lx - deviation) / others, variance = variance / others^2,
             deviate = value, group = ifelse(value > 0, "High", "Low"),
             orientation = 1 / others, mean = w$mean(x), others = others, Wi = w$Wi)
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
        total <- w$within(x)
        lag <- s * x + (1 - s) * lx
        deviation <- s * z + (1 - s) * lz
        squares <- ifelse(w$linked, s^2 + (1 - s)^2 * w$Wi2, 0)
        variance <- zz / n * (n * squares - w$Wi^2) / (n - 1)
        value <- deviation / root(variance)
        list(estimate = lag / total, expectation = (lag - deviation) / total, variance = variance / total^2,
             deviate = value, group = ifelse(value > 0, "High", "Low"),
             orientation = (1 - s) / total, own = s * x + (1 - s) * w$Wi * w$mean(x), share = 1 - s, total = total)
    },
    # Gi* is (own part + share times the lag of z) / sum(x).
    simulated = function(mean, variance, e) {
        list(mean = (e$own + e$share * mean) / e$total, variance = e$share^2 * variance / e$total^2)
    })

# A piece of the permutation tests: the points in sorted places `members`
# (whole batches: `batches` gives their first and last places, the table of
# draws of each, and the numbers of hits before it and up to its end), their rows of the weights and of the lags and
# orientations, and the draws that hit their own positions, with the places
# counted from the piece's first. For a worker (`compact`) the rows are
# copied out, a point's rows then found at its place in the piece; in this
# process they are W's own, found at the point's number.
local_piece <- function(w, lz, orientation, hits, points, members, batches, compact) {
    ids <- points[members]
    within <- hits$place >= members[1L] & hits$place <= members[length(members)]
    piece_hits <- lapply(hits, `[`, within)
    piece_hits$place <- piece_hits$place - (members[1L] - 1L)
    batches$first <- batches$first - (members[1L] - 1L)
    batches$last <- batches$last - (members[1L] - 1L)
    skipped <- batches$before[1L]
    batches$before <- batches$before - skipped
    batches$last_hit <- batches$last_hit - skipped
    if (!compact) {
        return(list(at = ids, k = w$k, x = w$x, p = w$p, d = w$d, lz = lz, orientation = orientation,
                    hits = piece_hits, batches = batches))
    }
    k <- w$k[ids]
    list(at = seq_along(ids), k = k, x = w$x[sequence(k, from = w$p[ids] + 1L)], p = c(0L, cumsum(k)),
         d = w$d[ids], lz = lz[ids, , drop = FALSE], orientation = orientation[ids, , drop = FALSE],
         hits = piece_hits, batches = batches)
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
# points' own positions, after the piece's first `before` hits and up to
# its hit `last`: their places among the piece's hits (`mine`), the column
# of their point in the batch, and their places in the matrix of simulated
# lags (`index`, simulation and column).
batch_hits <- function(hits, members, before, last) {
    first <- members[1L]
    mine <- seq.int(before + 1L, length.out = last - before)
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

# The piece's batch number `j`: its members (places in the piece) and
# points, the largest number of neighbours kb among them (the last, as the
# points are sorted by it), their weights (batch_weights()), the draws that
# hit their own positions (batch_hits()), its table of draws with the point
# (`own`) whose value a draw of a point's own position takes, and the
# matrix V of nsim rows whose first column is 1 and whose others take the
# drawn values.
batch_start <- function(piece, shared, j, nsim) {
    members <- piece$batches$first[j]:piece$batches$last[j]
    batch <- piece$at[members]
    kb <- piece$k[batch[length(batch)]]
    set <- piece$batches$set[j]
    list(members = members, batch = batch, width = length(batch), kb = kb,
         B = batch_weights(piece, batch, kb), weights = seq_len(kb) + 1L,
         hit = batch_hits(piece$hits, members, piece$batches$before[j], piece$batches$last_hit[j]), draws = shared$draws[[set]], own = shared$own[set],
         V = matrix(1, nsim, kb + 1L))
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
#
# The sums and cross products of the drawn deviations that the batches of
# few neighbours take come from `shared$drawn`, of the one table of draws;
# with several tables (one a group of points), from each batch's own draws.
permute_batches <- function(piece, shared, step = NULL) {
    Z <- shared$Z
    nsim <- nrow(shared$draws[[1L]])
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
    for (j in seq_along(piece$batches$first)) {
        b <- batch_start(piece, shared, j, nsim)
        B <- b$B
        V <- b$V
        small <- b$kb <= shared$gram
        for (v in seq_len(count)) {
            z <- columns[[v]]
            lags <- piece$lz[b$batch, v]
            V[, b$weights] <- z[b$draws[, seq_len(b$kb)]]
            B[1L, ] <- -lags
            D <- V %*% B
            mend <- piece$hits$weight[b$hit$mine] * (z[b$own] - z[piece$hits$point[b$hit$mine]])
            if (small) {
                drawn <- if (is.null(shared$drawn)) {
                    list(sums = .colSums(V, nsim, b$kb + 1L)[b$weights],
                         products = crossprod(V[, b$weights, drop = FALSE]))
                } else {
                    shared$drawn[[v]]
                }
                moments <- gram_moments(drawn, B[b$weights, , drop = FALSE], b$kb, b$width,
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
    Z <- shared$Z
    nsim <- nrow(shared$draws[[1L]])
    groups <- shared$groups
    size <- length(piece$at)
    above <- below <- means <- variances <- matrix(NA_real_, size, length(groups))
    for (j in seq_along(piece$batches$first)) {
        b <- batch_start(piece, shared, j, nsim)
        B <- b$B
        V <- b$V
        for (g in seq_along(groups)) {
            total <- 0
            for (v in groups[[g]]) {
                z <- Z[, v]
                V[, b$weights] <- z[b$draws[, seq_len(b$kb)]]
                B[1L, ] <- -piece$lz[b$batch, v]
                D <- V %*% B
                D[b$hit$index] <- D[b$hit$index] +
                    piece$hits$weight[b$hit$mine] * (z[b$own] - z[piece$hits$point[b$hit$mine]])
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

# The tables of draws of the groups of points `group` (a factor) of which
# some points, `linked`, have neighbours among their k: for each such group
# of n_g points in turn, that of local_draws(n_g, its largest k, nsim), as
# the group alone would have it, its positions made those of the group's
# points in W, the last of them the point that stands for a point's own
# position. `set` gives each point its group's table.
group_draws <- function(group, k, linked, nsim) {
    members <- split(seq_along(group), group)
    drawn <- which(tabulate(as.integer(group)[linked], length(members)) > 0L)
    tables <- lapply(members[drawn], function(m) {
        matrix(m[local_draws(length(m), max(k[m]), nsim)], nsim)
    })
    set <- integer(length(group))
    set[unlist(members[drawn])] <- rep(seq_along(drawn), lengths(members[drawn]))
    list(tables = unname(tables), own = vapply(members[drawn], function(m) m[length(m)], 0L, USE.NAMES = FALSE),
         set = set)
}

# The draws of each point of `points` of its own position among its first
# k: the point, the simulation, the weight of the neighbour whose value it
# stands for, and the point's place among the sorted `points`, in the order
# of those places. The points not permuted have no place, nor their hits.
own_draws <- function(draws, w, points) {
    slot <- col(draws)
    place <- integer(length(w$k))
    place[points] <- seq_along(points)
    hit <- which(slot <= w$k[draws] & place[draws] > 0L)
    hit_point <- draws[hit]
    hit_sim <- row(draws)[hit]
    hit_weight <- w$x[w$p[hit_point] + slot[hit]] * w$d[hit_point]
    rm(slot)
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
# and the cross products are left out. `draws` is a list of tables (see
# group_draws()), `own` the point that stands for a point's own position in
# each; with more than one, each batch makes its own cross products.
local_shared <- function(draws, own, Z, kmax, groups = NULL, orientation = NULL) {
    nsim <- nrow(draws[[1L]])
    width <- max(1L, tuning("local_batch") %/% nsim)
    if (!is.null(groups)) {
        scale <- apply(abs(Z), 2L, max) * apply(abs(orientation), 2L, max)
        return(list(draws = draws, own = own, Z = Z, groups = groups, width = width,
                    tolerance = 2^-40 * vapply(groups, function(g) sum(scale[g]), 0)))
    }
    shared <- list(draws = draws, own = own, Z = Z, tolerance = 2^-40 * apply(abs(Z), 2L, max),
                   gram = floor(sqrt(nsim)), width = width)
    if (length(draws) > 1L) return(shared)
    shared$gram <- min(kmax, shared$gram)
    shared$drawn <- lapply(seq_len(ncol(Z)), function(v) {
        V <- matrix(Z[draws[[1L]][, seq_len(shared$gram)], v], nsim)
        list(sums = colSums(V), products = crossprod(V))
    })
    shared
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
# column a group. `among` (logical, a point each) leaves the other points
# out of the permutations, their results NA; the tables of draws are the same.
#
# With `w$group` (a group of points each, see local_test()), a point's
# neighbours take the values of its own group's other points alone: each
# group has its table of draws (group_draws()), and its points make batches
# of their own.
local_permutations <- function(w, Z, lz, nsim, orientation, groups = NULL, among = w$linked) {
    n <- nrow(Z)
    k <- w$k
    linked <- which(w$linked & among)
    if (is.null(w$group)) {
        tables <- list(local_draws(n, max(k), nsim))
        own <- n
        set <- rep(1L, n)
    } else {
        drawn <- group_draws(w$group, k, linked, nsim)
        tables <- drawn$tables
        own <- drawn$own
        set <- drawn$set
    }
    points <- linked[order(set[linked], k[linked])]
    hits <- lapply(tables, own_draws, w = w, points = points)
    hits <- lapply(setNames(nm = names(hits[[1L]])), function(field) unlist(lapply(hits, `[[`, field)))
    shared <- local_shared(tables, own, Z, max(k), groups, orientation)
    rm(tables)
    width <- shared$width

    # Batches of `width` points, of one table of draws each.
    cuts <- which(diff(set[points]) != 0L)
    group_starts <- c(1L, cuts + 1L)
    group_ends <- c(cuts, length(points))
    starts <- unlist(lapply(seq_along(group_starts), function(g) {
        seq.int(group_starts[g], group_ends[g], by = width)
    }))
    ends <- pmin(starts + width - 1L, rep(group_ends, ceiling((group_ends - group_starts + 1L) / width)))
    # A batch costs, a point, simulation and variable, kb + 1 multiply-adds
    # (kb its largest number of neighbours) and as much again as about 60
    # of them for the counts and sums over the simulated lags.
    # Three runs a worker, taken in turn as workers come free, even out
    # the workers that run slower than others.
    runs <- split_units(nsim * (k[points[ends]] + 61) * (ends - starts + 1) * ncol(Z), 3L * plan_workers())
    parallel <- length(runs) > 1L && plan_workers() > 1L
    places <- lapply(runs, function(b) starts[b[1L]]:ends[b[length(b)]])
    # The hits of each batch, found once: with a table a group, there are
    # as many hits as groups times those of one table.
    before <- findInterval(starts - 1L, hits$place)
    last_hit <- findInterval(ends, hits$place)
    pieces <- lapply(seq_along(runs), function(r) {
        b <- runs[[r]]
        batches <- list(first = starts[b], last = ends[b], set = set[points[starts[b]]], before = before[b],
                        last_hit = last_hit[b])
        local_piece(w, lz, orientation, hits, points, places[[r]], batches, compact = parallel)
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
        # A statistic may test some points only (e$tested): the others'
        # simulated moments and p-values are NA, whatever other variables
        # of the call test, and p.adjust counts the tested ones.
        if (!is.null(e$tested)) {
            untested <- function(v) ifelse(e$tested, v, NA_real_)
            s[c("mean", "variance")] <- lapply(s[c("mean", "variance")], untested)
            s$p[] <- lapply(s$p, untested)
        }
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
# whose values are drawn (n, the points of each point's group where there
# are groups), and a warning where no permutation p-value can be as small as
# alpha (nsim permutations give 1 / (nsim + 1) at least, so that no point
# would be significant). Given once x and W have passed their checks, so
# that a call refused for them does not warn first.
check_permutable <- function(w, n, nsim, alpha) {
    over <- which(w$k > n - 1L)
    if (nsim > 0 && length(over)) {
        i <- over[which.max(w$k[over])]
        stopf("a point has %d neighbours, more than the %d other points whose values are permuted",
              w$k[i], rep_len(n, length(w$k))[i] - 1L, class = "W")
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
lagged_variables <- function(y, W, what, rows, count, keep, centre = centre_columns) {
    vars <- test_variables(y, W, what, rows, "y")
    if (vars$count != 1L && vars$count != count) {
        stopf("'y' has %d variables but 'x' has %d: give one for all or one for each", vars$count, count,
              class = "x")
    }
    Y <- vars$columns(seq_len(vars$count))
    centred <- centre(Y)
    if (any(centred$constant)) {
        stopf("'y' has constant columns: %s is undefined: %s", what, name_list(vars$labels[centred$constant]),
              class = "x")
    }
    pick <- if (vars$count == 1L) rep(1L, length(keep)) else keep
    zz <- if (is.matrix(centred$zz)) centred$zz[, pick, drop = FALSE] else centred$zz[pick]
    list(z = centred$z[, pick, drop = FALSE], x = Y[, pick, drop = FALSE], zz = zz)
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
#
# With `group`, each group of points is a sample of its own (see
# local_grouping()): n and the sums of squares given to statistic$exact()
# are those of each point's group, a value a point.
local_test <- function(x, W, nsim, alternative, p.adjust, alpha, variables, statistic, self = NULL, y = NULL,
                       group = NULL) {
    alternative <- check_alternative(alternative)
    method <- check_p_adjust(p.adjust)
    alpha <- check_alpha(alpha)
    nsim <- as.integer(check_nsim(nsim, 0L))
    rows <- check_orientation(variables)
    vars <- test_variables(x, W, statistic$name, rows)
    W <- vars$W
    vars$W <- NULL
    n <- nrow(W)
    within <- local_grouping(group, W)
    pace <- garbage_pacer(2^27, full = TRUE, carry = FALSE)
    w <- c(prepare_local(W, statistic$name, nsim > 0, pace, self), within[c("group", "within", "mean")])
    pace(12 * length(w$x))
    check_permutable(w, within$n, nsim, alpha)
    X <- vars$columns(seq_len(vars$count))
    centred <- within$centre(X)
    keep <- which(!centred$constant)
    if (length(keep) == 0L) {
        stopf("'x' has only constant columns: %s is undefined", statistic$name, class = "x")
    }
    Z <- centred$z[, keep, drop = FALSE]
    X <- X[, keep, drop = FALSE]
    lagged <- list(z = Z, x = X, zz = NULL)
    if (!is.null(y)) lagged <- lagged_variables(y, W, statistic$name, rows, vars$count, keep, within$centre)
    # The lags of the deviations and of the values, at once.
    lags <- w$d * as.matrix(w$S %*% cbind(lagged$z, lagged$x))
    w$S <- NULL
    lz <- lags[, seq_along(keep), drop = FALSE]
    lx <- lags[, length(keep) + seq_along(keep), drop = FALSE]
    rm(lags)
    exact <- lapply(seq_along(keep), function(v) {
        other <- if (!is.null(lagged$zz)) list(z = lagged$z[, v], zz = within$zz(lagged$zz, v))
        statistic$exact(Z[, v], X[, v], lz[, v], lx[, v], w, within$n, within$zz(centred$zz, keep[v]), other)
    })
    pace(300 * n * length(keep))
    simulated <- if (nsim > 0) {
        # Points that no variable tests (see local_frame()) are not permuted.
        among <- if (is.null(exact[[1L]]$tested)) w$linked else Reduce(`|`, lapply(exact, `[[`, "tested"))
        local_permutations(w, lagged$z, lz, nsim, vapply(exact, `[[`, numeric(n), "orientation"), among = among)
    }
    pace(200 * n * length(keep))
    local_result(vars, keep, exact, simulated, statistic, w$linked, alternative, method, alpha, row.names(W))
}

local_moran <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05,
                        variables = "columns", y = NULL, group = NULL) {
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(local_test_parts(x, W, nsim, alternative, p.adjust, alpha, variables,
                                if (is.null(y)) local_moran_statistic else local_moran_bv_statistic, y = y))
    }
    if (!is.null(y)) {
        return(local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_moran_bv_statistic, y = y,
                          group = group))
    }
    local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_moran_statistic, group = group)
}

local_g <- function(x, W, nsim = 0, alternative = "two.sided", p.adjust = "none", alpha = 0.05,
                    variables = "columns", star = FALSE, group = NULL) {
    if (!(isTRUE(star) || isFALSE(star) || (is.numeric(star) && length(star) == 1L && !is.na(star) &&
                                            star > 0 && star < 1))) {
        stopf("'star' must be TRUE, FALSE or a number between 0 and 1")
    }
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(local_test_parts(x, W, nsim, alternative, p.adjust, alpha, variables,
                                if (isFALSE(star)) local_g_statistic else local_g_star_statistic,
                                if (!isFALSE(star)) as.vector(star)))
    }
    if (isFALSE(star)) {
        return(local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_g_statistic, group = group))
    }
    local_test(x, W, nsim, alternative, p.adjust, alpha, variables, local_g_star_statistic, as.vector(star),
               group = group)
}

# ---- groups of points ----
# Glossary: a group is a sample of points (a tissue section, a region, a
# year) that spatial_weights(group = ) kept apart, so that W links no two
# points of different groups; the local tests read each group as if it
# were tested alone.

# What the local tests need of `group` (NULL for none) on W: the factor
# (checked against W's points and links, check_within_groups()), `n` the
# number of points of each point's group, `within(v)` the sum of v over
# each point's group, `mean(v)` its mean, `centre(X)` the deviations of the
# columns of X from their groups' means (centre_within()), and `zz(zz, j)`
# variable j's sums of squares of each point's group. Without groups these
# are those of all points, as scalars, so that every result keeps its bits.
local_grouping <- function(group, W) {
    if (is.null(group)) {
        return(list(group = NULL, n = nrow(W), within = sum, mean = mean, centre = centre_columns,
                    zz = function(zz, j) zz[j]))
    }
    group <- check_group(group, nrow(W), rownames(W), "W", columns = FALSE)
    check_within_groups(as_sparse(W), group)
    g <- as.integer(group)
    sizes <- tabulate(g, nlevels(group))
    within <- function(v) as.vector(rowsum(v, g, reorder = TRUE))[g]
    list(group = group, n = sizes[g], within = within, mean = function(v) within(v) / sizes[g],
         centre = function(X) centre_within(X, g, sizes), zz = function(zz, j) zz[g, j])
}

# The deviations z of the columns of X from their means within the groups
# g (integer codes, `sizes` points each), made as centre_columns() makes
# them (less a first value of the group, then the mean of the differences),
# with the sums of their squares zz, a row a group and a column a variable.
# A column is constant where it is constant within every group; one that is
# within some groups only has NaN statistics at their points.
centre_within <- function(X, g, sizes) {
    first <- match(seq_along(sizes), g)
    Z <- X - X[first[g], , drop = FALSE]
    Z <- Z - (unname(rowsum(Z, g, reorder = TRUE)) / sizes)[g, , drop = FALSE]
    zz <- unname(rowsum(Z * Z, g, reorder = TRUE))
    list(z = Z, zz = zz, constant = colSums(zz) == 0)
}
