# moran_test() as it was before the tests took a sparse path, worked on many
# variables or centred x before scaling: the baseline of the benchmark's case
# with every pair linked, where the tests keep to the dense path.
# Copied from R/moran_test.R at commit 6983626 (the file unchanged since
# 82edafe, which added it), its functions renamed with the suffix _before;
# frozen: it is not to follow the package.

moran_test_before <- function(x, W, alternative = "greater", randomisation = TRUE) {
    xname <- deparse1(substitute(x))
    wname <- deparse1(substitute(W))
    alternatives <- c("greater", "less", "two.sided")
    if (!is.character(alternative) || length(alternative) != 1L ||
        is.na(choice <- pmatch(alternative, alternatives))) {
        stop("'alternative' must be one of \"greater\", \"less\" and \"two.sided\"", call. = FALSE)
    }
    alternative <- alternatives[choice]
    if (!is.logical(randomisation) || length(randomisation) != 1L || is.na(randomisation)) {
        stop("'randomisation' must be TRUE or FALSE", call. = FALSE)
    }
    if (!is.numeric(x)) stop("'x' must be a numeric vector", call. = FALSE)
    if (!is.matrix(W) || !is.numeric(W) || nrow(W) != ncol(W)) {
        stop("'W' must be a square numeric matrix", call. = FALSE)
    }
    n <- nrow(W)
    if (length(x) != n) {
        stop(sprintf("'x' has %d values but 'W' has %d rows", length(x), n), call. = FALSE)
    }
    x <- as.vector(x, "double")
    if (!all(is.finite(x))) stop("'x' has NA, NaN or infinite values", call. = FALSE)
    if (all(x == x[1L])) {
        stop("'x' is constant: Moran's I is undefined", call. = FALSE)
    }

    # W itself, in two passes that the test needs anyway: its smallest entry,
    # and its row sums together with W z. A non-finite entry makes its row
    # sum non-finite; a row sum can also overflow, or be so small that its
    # reciprocal does, from finite entries.
    smallest <- min(W)
    if (is.na(smallest) || smallest == -Inf) {
        stop("'W' has NA, NaN or infinite entries", call. = FALSE)
    }
    if (smallest < 0) stop("'W' has negative entries", call. = FALSE)
    # Each matrix product below would convert an integer W to a double copy
    # of its own; one copy serves them all.
    if (is.integer(W)) storage.mode(W) <- "double"
    # I and its moments do not change when x is scaled: with x at most 1 in
    # size, z = x - mean(x) cannot overflow, nor can sum(z^4); and as x is
    # not constant, its largest deviation is at least about 2^-53, so
    # sum(z^2) and sum(z^4) do not underflow either.
    x <- x / max(abs(x))
    z <- x - mean(x)
    rz <- W %*% cbind(1, z)
    r <- rz[, 1L]
    bad <- !is.finite(r)
    if (any(bad)) {
        if (any(W[bad, , drop = FALSE] == Inf)) {
            stop("'W' has NA, NaN or infinite entries", call. = FALSE)
        }
        stop("a row sum of 'W' overflows: rescale 'W'", call. = FALSE)
    }
    linked <- r > 0
    d <- ifelse(linked, 1 / r, 0)
    if (any(linked & !is.finite(d))) {
        stop("a row sum of 'W' is too small to invert: rescale 'W'", call. = FALSE)
    }

    # As in spdep (adjust.n = TRUE), m counts the points with neighbours;
    # the mean, the sums of powers of z and the kurtosis run over all points.
    m <- sum(linked)
    needed <- if (randomisation) 4L else 2L
    if (m < needed) {
        stop(sprintf("the variance of I under %s needs at least %d points with neighbours; 'W' has %d",
                     if (randomisation) "randomisation" else "normality", needed, m), call. = FALSE)
    }

    # Under row standardisation each row with neighbours sums to one: S0 = m,
    # and I = (m / S0) z'W*z / z'z reduces to z'W*z / z'z.
    S0 <- m
    S1 <- moran_s1_before(W, d)
    S2 <- sum((linked + drop(crossprod(W, d)))^2)
    zz <- sum(z^2)
    I <- sum(z * d * rz[, 2L]) / zz
    K <- n * sum(z^4) / zz^2
    EI <- -1 / (m - 1)
    if (randomisation) {
        VI <- m * (S1 * (m^2 - 3 * m + 3) - m * S2 + 3 * S0^2) -
            K * (S1 * (m^2 - m) - 2 * m * S2 + 6 * S0^2)
        VI <- VI / ((m - 1) * (m - 2) * (m - 3) * S0^2) - EI^2
    } else {
        VI <- (m^2 * S1 - m * S2 + 3 * S0^2) / (S0^2 * (m^2 - 1)) - EI^2
    }
    if (VI < 0) {
        warning("the variance of I is negative: the distribution of 'x' does not meet the test's assumptions",
                call. = FALSE)
    }
    ZI <- if (VI < 0) NaN else (I - EI) / sqrt(VI)
    p <- switch(alternative,
                greater = pnorm(ZI, lower.tail = FALSE),
                less = pnorm(ZI),
                two.sided = 2 * pnorm(abs(ZI), lower.tail = FALSE))

    structure(list(
        statistic = c("Moran I statistic standard deviate" = ZI),
        p.value = p,
        estimate = c("Moran I statistic" = I, "Expectation" = EI, "Variance" = VI),
        alternative = alternative,
        method = paste("Moran I test under", if (randomisation) "randomisation" else "normality"),
        data.name = paste0(xname, "\nweights: ", wname,
                           if (m < n) "\nn reduced by no-neighbour observations", "\n")),
        class = "htest")
}

# S1 = sum over i, j of (W*[i, j] + W*[j, i])^2 / 2, with W*[i, j] =
# W[i, j] d[i], over square tiles: an off-diagonal pair of tiles (I, J) and
# (J, I) gives sum(Z^2), with Z = W*[I, J] + t(W*[J, I]), and a diagonal
# tile half of that. A tile holds at most 256 x 256 entries and a sixteenth
# of W; a step allocates three.
moran_s1_before <- function(W, d) {
    n <- nrow(W)
    size <- min(256L, (n + 3L) %/% 4L)
    tiles <- lapply(seq.int(1L, n, by = size), function(s) s:min(s + size - 1L, n))
    # R collects garbage only once the memory allocated since the last
    # collection reaches a share of the memory in use, which grows to about
    # 40 %: in a session holding W, the tiles of one call would pile up to
    # 0.45 W at n = 20000. Collecting after every quarter of W's size keeps
    # them below that; not more often than every 256 MB, as a collection
    # takes tens of milliseconds.
    budget <- max(2 * n^2, 2^28)
    allocated <- 0
    s1 <- 0
    for (i in seq_along(tiles)) {
        I <- tiles[[i]]
        for (j in i:length(tiles)) {
            J <- tiles[[j]]
            s1 <- s1 + sum((W[I, J, drop = FALSE] * d[I] + t(W[J, I, drop = FALSE] * d[J]))^2) /
                (if (i == j) 2 else 1)
            allocated <- allocated + 24 * length(I) * length(J)
            if (allocated > budget) {
                gc()
                allocated <- 0
            }
        }
    }
    s1
}
