# An independent reference for the weights, in plain R. R's doubles and sqrt
# are IEEE and x^2 is x * x, so taking the sums in the same order as the
# package gives the same bits. Vectorised over pairs only where that leaves
# the order of each single sum untouched.

# The sum of the terms of a list (numbers, or vectors added elementwise) in
# two accumulators, even and odd positions counted from 0, each from 0.0 in
# increasing order.
ref_two_sums <- function(terms) {
    even <- 0
    odd <- 0
    for (x in seq_along(terms)) {
        if (x %% 2L == 1L) even <- even + terms[[x]] else odd <- odd + terms[[x]]
    }
    even + odd
}

# Distance of one pair, scaled when the direct sum of squares is zero or not
# finite.
ref_distance <- function(a, b) {
    if (length(a) == 0L) return(0)
    delta <- a - b
    t <- sqrt(ref_two_sums(as.list(delta^2)))
    if (!is.na(t) && t != 0 && is.finite(t)) return(t)
    m <- -Inf
    for (size in abs(delta)) if (!is.na(size) && size > m) m <- size
    if (m == 0) return(0)
    sqrt(ref_two_sums(as.list((delta / m)^2))) * m
}

ref_weights <- function(coords, threshold) {
    coords <- matrix(as.double(coords), nrow(coords), ncol(coords))
    threshold <- as.double(threshold)
    n <- nrow(coords)
    k <- ncol(coords)
    if (k == 0L) return(matrix(0, n, n))

    # Direct distances of all pairs at once, then the pairs that need the
    # scaled form one by one.
    squares <- lapply(seq_len(k), function(x) outer(coords[, x], coords[, x], "-")^2)
    d <- sqrt(ref_two_sums(squares))
    for (p in which(is.na(d) | d == 0 | !is.finite(d))) {
        i <- (p - 1L) %% n + 1L
        j <- (p - 1L) %/% n + 1L
        d[p] <- ref_distance(coords[i, ], coords[j, ])
    }
    # Each unordered pair once, from the row with the smaller index.
    d[lower.tri(d)] <- t(d)[lower.tri(d)]

    linked <- d > 0 & d <= threshold
    linked[is.na(linked)] <- FALSE
    W <- matrix(0, n, n)
    W[linked] <- 1 / d[linked]

    s <- ref_two_sums(lapply(seq_len(n), function(j) W[, j]))
    for (i in which(s > 0)) W[i, ] <- W[i, ] / s[i]
    W
}

# Bitwise equality, NaN and the sign of zero included.
expect_same_bits <- function(object, expected, label = "weights") {
    same <- identical(object, expected, num.eq = FALSE)
    msg <- ""
    if (!same && identical(dim(object), dim(expected))) {
        differ <- which(!mapply(identical, as.vector(object), as.vector(expected),
                                MoreArgs = list(num.eq = FALSE)))
        msg <- sprintf("%s: %d entries differ; first [%d]: %.17g, expected %.17g",
                       label, length(differ), differ[1],
                       object[differ[1]], expected[differ[1]])
    } else if (!same) {
        msg <- sprintf("%s differs in shape or attributes from the reference", label)
    }
    expect(same, msg)
    invisible(object)
}
