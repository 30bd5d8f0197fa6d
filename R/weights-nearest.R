# Distances to the nearest neighbours of each point, and the smallest
# threshold that leaves no point alone. The points come in every form that
# spatial_weights() takes and are measured as it measures them: in the
# plane of their coordinates, or along the sphere for longitude and
# latitude. The search is a k-d tree of the dbscan package, run on the
# distinct places of the points (a duplicate, at distance 0, is never a
# neighbour in W). It is not a path of W: min_threshold() checks its answer
# against the routine itself, whose distances may differ from the tree's in
# the last bits.
#
# Glossary: a "place" is a distinct row of coordinates, shared by all the
# points that duplicate it; the "search space" is that of the coordinates
# the routine sees (Earth-centred metres on the sphere, where a distance is
# a chord), in which the tree searches too. The points are read by
# as_points() (points.R), as spatial_weights() reads them.

# The distinct places of the finite coordinates X: their coordinates, in
# an order that keeps nearby places close (cells of about one place each
# along up to three axes, then the coordinates, so that duplicates are
# next to each other), and the place of each row of X. A tree queried in
# that order finds the next answer where it found the last, several times
# faster than in the order of the data. Also the number of points at each
# place.
distinct_places <- function(X) {
    n <- nrow(X)
    axes <- seq_len(min(ncol(X), 3L))
    per_axis <- max(1, floor(n^(1 / max(1L, length(axes)))))
    cells <- lapply(axes, function(a) {
        lo <- min(X[, a])
        span <- max(X[, a]) - lo
        if (!is.finite(span) || span == 0) return(integer(n))
        pmin(per_axis - 1, floor((X[, a] - lo) / span * per_axis))
    })
    o <- do.call(order, c(cells, unname(as.data.frame(X))))
    sorted <- X[o, , drop = FALSE]
    new_place <- c(TRUE, rowSums(sorted[-1L, , drop = FALSE] != sorted[-n, , drop = FALSE]) > 0)
    place <- integer(n)
    place[o] <- cumsum(new_place)
    list(coords = sorted[new_place, , drop = FALSE], place = place, count = tabulate(place))
}

# Coordinates whose spread is so large or so small that the tree's squared
# distances would overflow or underflow, brought nearer 1 by a power of
# two, which changes no bit of a distance but its exponent; the factor by
# which the distances are then to be multiplied.
search_scale <- function(P) {
    spread <- max(abs(P))
    if (spread == 0 || (spread > 2^-400 && spread < 2^400)) return(list(coords = P, factor = 1))
    power <- floor(log2(spread))
    list(coords = P * 2^-power, factor = 2^power)
}

# The distances from each of the places P to the k nearest points at other
# places, nearest first, Inf where there are fewer than k such points; in
# the search space. `count` is the number of points at each place: a place
# of several points gives as many neighbours at its distance, so that the
# nearest k places always hold the nearest k points.
place_distances <- function(P, k, count) {
    m <- nrow(P)
    D <- matrix(Inf, m, k)
    others <- min(k, m - 1L)
    if (others < 1L || ncol(P) == 0L) return(D)
    scaled <- search_scale(P)
    found <- dbscan::kNN(scaled$coords, k = others, sort = FALSE, bucketSize = 20L)
    distance <- found$dist * scaled$factor
    if (all(count == 1L)) {
        D[, seq_len(others)] <- distance
        return(D)
    }
    # Row by row, each place's distance repeated by its points, the first k
    # kept.
    times <- count[t(found$id)]
    row <- rep.int(rep(seq_len(m), each = others), times)
    value <- rep.int(as.vector(t(distance)), times)
    rank <- sequence(tabulate(row, m))
    kept <- rank <= k
    D[cbind(row[kept], rank[kept])] <- value[kept]
    D
}

# A chord between points on the sphere as the distance along it.
chord_arc <- function(chord) {
    arc <- 2 * earth_radius * asin(pmin(chord / (2 * earth_radius), 1))
    arc[chord == Inf] <- Inf
    arc
}

check_k <- function(k) {
    if (!is.numeric(k) || length(k) != 1L || !is.finite(k) || k < 1 || k != round(k)) {
        stopf("'k' must be a whole number of at least 1")
    }
    as.integer(k)
}

nearest_distances <- function(x, k = 1) {
    k <- check_k(k)
    points <- as_points(x)
    coords <- points$coords
    n <- nrow(coords)
    unplaced <- unplaced_points(coords, "their distances are NA")
    D <- matrix(NA_real_, n, k)
    if (any(!unplaced)) {
        places <- distinct_places(coords[!unplaced, , drop = FALSE])
        P <- place_distances(places$coords, k, places$count)
        if (points$sphere) P <- chord_arc(P)
        D[!unplaced, ] <- P[places$place, , drop = FALSE]
    }
    if (k == 1L) {
        D <- D[, 1L]
        names(D) <- points$ids
    } else {
        rownames(D) <- points$ids
    }
    if (is.null(points$unit)) D else D * points$unit
}

# The double next to the positive finite x, above it (up = TRUE) or below.
adjacent_double <- function(x, up) {
    e <- floor(log2(x))
    if (2^e > x) e <- e - 1
    if (2^(e + 1) <= x) e <- e + 1
    step <- 2^max(e - 52, -1074)
    if (up) return(x + step)
    if (x == 2^e && e - 53 >= -1074) step <- step / 2
    x - step
}

# The smallest value v near `start`, stepping one double at a time, at
# which holds(v) is TRUE while it is FALSE at the double below: holds() is
# FALSE below some value and TRUE from it on, and `start` lies within a few
# doubles of it (a thousand steps are allowed each way).
smallest_holding <- function(start, holds) {
    v <- start
    steps <- 0L
    while (!holds(v)) {
        steps <- steps + 1L
        if (steps > 1000L) {
            stopf("no threshold near %s gives every point a neighbour", format(start, digits = 17),
                  class = "points")
        }
        v <- adjacent_double(v, up = TRUE)
    }
    while (v > 0 && steps < 2000L && holds(below <- adjacent_double(v, up = FALSE))) {
        steps <- steps + 1L
        v <- below
    }
    v
}

# The links of the routine among the few points Q at a plain threshold, as
# a sparse matrix: from the dense W up to 2000 points, for which the sparse
# builder's setting up would cost more than the whole call. The warning
# that no point has a neighbour is an answer here; so is a NaN, the weight
# of two points so close that its reciprocal overflows.
routine_links <- function(Q, threshold) {
    W <- suppressWarnings(build_weights(as_points(Q), threshold, sparse = nrow(Q) > 2000L))
    if (!is.matrix(W)) return(W)
    W[is.na(W)] <- 1
    as_sparse(W)
}

min_threshold <- function(x) {
    points <- as_points(x)
    coords <- points$coords
    unplaced <- unplaced_points(coords, "they have no neighbours at any threshold and are left out")
    X <- coords[!unplaced, , drop = FALSE]
    places <- distinct_places(X)
    P <- places$coords
    if (nrow(P) < 2L) {
        stopf(paste0("the points lie at fewer than two places: no threshold gives a point a neighbour, ",
                     "as duplicates are never neighbours"), class = "points")
    }
    nearest <- place_distances(P, 1L, places$count)[, 1L]
    far <- !is.finite(nearest)
    if (any(far)) {
        warnf(paste0("%d of the %d points are so far from all others that their distance ",
                     "overflows: they have no neighbours at any threshold and are left out"),
              sum(far[places$place]), nrow(coords), class = "neighbours")
        if (all(far)) stopf("no point can have a neighbour at any threshold", class = "points")
    }
    largest <- max(nearest[!far])
    # The tree's distances may differ from the routine's in the last bits,
    # so the places whose nearest neighbour is about as far as the largest,
    # and the places about that far from them, are given to the routine at
    # thresholds a double apart: the answer is the smallest at which each of
    # those places has a neighbour. Every other place has one well within it.
    slack <- 2^-40
    concerned <- which(!far & nearest >= largest * (1 - slack))
    scaled <- search_scale(P)
    around <- dbscan::frNN(scaled$coords, eps = largest * (1 + slack) / scaled$factor,
                           query = scaled$coords[concerned, , drop = FALSE], sort = FALSE)$id
    near <- sort(unique(c(concerned, unlist(around, use.names = FALSE))))
    Q <- P[near, , drop = FALSE]
    rows <- match(concerned, near)
    every_linked <- function(threshold) {
        W <- routine_links(Q, threshold)
        all(tabulate(W@i + 1L, nrow(Q))[rows] > 0L)
    }
    threshold <- smallest_holding(largest, every_linked)
    if (points$sphere) {
        # The smallest distance along the sphere whose chord reaches it.
        chord <- threshold
        threshold <- smallest_holding(min(chord_arc(chord), pi * earth_radius),
                                      function(arc) chord_threshold(arc) >= chord)
    }
    if (is.null(points$unit)) threshold else threshold * points$unit
}
