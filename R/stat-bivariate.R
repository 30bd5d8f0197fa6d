# Pairs of features: the bivariate Moran's I and Lee's L of every feature of
# x with every feature of y, from one product of W with y's features and
# one of t(W) with their lags, and permutation tests of chosen pairs.
#
# With W* the weights with each row that has neighbours divided by its sum,
# r its row sums (1 at a point with neighbours, 0 elsewhere), c its column
# sums and m the number of points with neighbours, and za, zb the
# deviations of features a and b from their means over all n points:
#   I[a, b] = za' W* zb / sqrt(za'za zb'zb)            (spdep's moran_bv())
#   L[a, b] = (n / m) (W* za)'(W* zb) / sqrt(za'za zb'zb)    (spdep's lee())
# The features of y are centred a batch at a time; those of a sparse x
# through their sums: with xa = za + u 1, za' v = xa' v - u 1'v for any v.

# The features of x (or y: the argument `argument`, its expression `name`
# the label of a vector) with what bivariate_matrices() needs of them:
# their sums, and the dense centred columns of those that are not centred
# through sums (the features of a base matrix, and the rare sparse ones
# whose mean is large against their spread); `W` the taken W.
bivariate_features <- function(x, W, what, rows, name, argument) {
    vars <- test_variables(x, W, what, rows, argument)
    W <- vars$W
    if (!vars$table) vars$labels <- name
    n <- nrow(W)
    count <- vars$count
    u <- zz <- numeric(count)
    raw <- logical(count)
    for (j in feature_batches(n, count)) {
        batch <- if (is.null(vars$batch)) list(X = vars$columns(j)) else vars$batch(j)
        if (!is.null(batch$entries)) {
            sums <- entry_sums(batch$entries, length(j))
            u[j] <- sums[, 1L] / n
            zz[j] <- sums[, 2L] - u[j] * sums[, 1L]
            raw[j] <- is.finite(sums[, 4L]) & zz[j] > 0 & n * u[j]^2 <= raw_centring_limit * zz[j]
        }
        dense <- which(!raw[j])
        if (length(dense)) zz[j[dense]] <- centre_columns(batch$X[, dense, drop = FALSE])$zz
    }
    # A sparse x is multiplied as one "dgCMatrix" with a row a feature:
    # its product with a dense matrix runs three times faster than the
    # cross product of the matrix with a column a feature.
    sparse <- if (any(raw)) {
        e <- vars$batch(seq_len(count), dense = FALSE)$entries
        sparseMatrix(i = e$feature, j = e$point, x = e$value, dims = c(count, n))
    }
    vars$W <- NULL
    list(vars = vars, u = u, zz = zz, raw = raw, constant = zz == 0, sparse = sparse, W = W)
}

# The features j of `features`, centred, each divided by the root of its
# sum of squares (zero for a constant one), as a dense matrix: those centred
# through their sums by their known mean, the others in full.
unit_columns <- function(features, j) {
    X <- features$vars$columns(j)
    u <- features$u[j]
    zz <- features$zz[j]
    full <- which(!features$raw[j])
    if (length(full)) {
        centred <- centre_columns(X[, full, drop = FALSE])
        X[, full] <- centred$z
        u[full] <- 0
        zz[full] <- centred$zz
    }
    scale <- ifelse(zz > 0, 1 / sqrt(zz), 0)
    (X - rep(u, each = nrow(X))) * rep(scale, each = nrow(X))
}

# W* as a compressed sparse matrix, its rows checked and standardised, with
# the lags W* Z and t(W*) Z of a dense Z.
prepare_lags <- function(W, what) {
    w <- prepare_weights(W, 1L, what, scale = TRUE)
    S <- w$W
    dense <- function(P) if (isS4(P)) as(P, "matrix") else P
    c(w[c("linked", "d", "m")], list(column_sums = colSums(S),
                                     lag = function(Z) dense(S %*% Z),
                                     lag_t = function(Z) dense(crossprod(S, Z))))
}

# z' v for every feature of x and column of V: the raw features' products
# less u 1'v, the others' from their dense centred columns; each row then
# divided by the root of the feature's sum of squares.
centred_products <- function(xs, V) {
    out <- matrix(0, xs$vars$count, ncol(V))
    if (!is.null(xs$sparse)) out <- as(xs$sparse %*% V, "matrix") - outer(xs$u, colSums(V))
    # A dense x in batches; the few such features of a sparse x one by one.
    dense <- which(!xs$raw)
    batches <- if (is.null(xs$sparse)) feature_batches(nrow(V), length(dense)) else as.list(dense)
    for (j in batches) {
        centred <- centre_columns(xs$vars$columns(j))
        out[j, ] <- crossprod(centred$z, V)
    }
    out / sqrt(ifelse(xs$constant, NaN, xs$zz))
}

# I and L of every pair, y's features a batch at a time: each batch is
# centred and scaled, its lags L = W* Zy and t(W*) L are taken, and the
# products with x's features give a block of columns of I and of L.
bivariate_matrices <- function(xs, ys, w, n) {
    p <- xs$vars$count
    q <- ys$vars$count
    I <- L <- matrix(NA_real_, p, q, dimnames = list(xs$vars$labels, ys$vars$labels))
    for (j in feature_batches(n, q, tuning("product_values"))) {
        Zy <- unit_columns(ys, j)
        lag <- w$lag(Zy)
        both <- centred_products(xs, cbind(lag, w$lag_t(lag)))
        I[, j] <- both[, seq_along(j)]
        L[, j] <- both[, length(j) + seq_along(j)] * (n / w$m)
    }
    I[, ys$constant] <- NA
    L[, ys$constant] <- NA
    constant <- unique(c(xs$vars$labels[xs$constant], ys$vars$labels[ys$constant]))
    if (length(constant)) {
        warnf("'x' or 'y' has constant features, whose statistics are NA: %s", name_list(constant),
              class = "constant")
    }
    list(I = I, L = L)
}

# The pairs to test, as indices of x's and y's features: a two-column
# matrix (or data frame) of their names.
check_pairs <- function(pairs, xlabels, ylabels) {
    if (is.data.frame(pairs)) pairs <- as.matrix(pairs)
    if (!is.matrix(pairs) || !is.character(pairs) || ncol(pairs) != 2L || nrow(pairs) == 0L) {
        stopf("'pairs' must be a two-column matrix of the names of features of 'x' and 'y'")
    }
    a <- match(pairs[, 1L], xlabels)
    b <- match(pairs[, 2L], ylabels)
    unknown <- c(pairs[is.na(a), 1L], pairs[is.na(b), 2L])
    if (length(unknown)) {
        stopf("'pairs' names features that 'x' or 'y' does not have: %s", name_list(unique(unknown)))
    }
    list(names = pairs, a = a, b = b)
}

# Permutation tests of the pairs: each simulation permutes the points once
# for every feature involved, drawn as moran_mc() draws them (draw_blocks()),
# and I and L of each pair are ranked among theirs. The observed statistics
# come from the same products as the permutations.
pair_permutations <- function(xs, ys, pairs, w, n, nsim, alternative) {
    ua <- unique(pairs$a)
    ub <- unique(pairs$b)
    Zx <- do.call(cbind, lapply(ua, function(k) unit_columns(xs, k)))
    Zy <- do.call(cbind, lapply(ub, function(k) unit_columns(ys, k)))
    a <- match(pairs$a, ua)
    b <- ncol(Zx) + match(pairs$b, ub)
    Z <- cbind(Zx, Zy)
    k <- ncol(Z)
    count <- length(a)
    step <- max(1L, tuning("feature_values") %/% (n * k))
    start <- list(observed = matrix(NA_real_, count, 2L), below = matrix(0, count, 2L), ties = matrix(0, count, 2L))
    done <- draw_blocks(n, nsim, start, function(state, columns, index) {
        for (s in seq.int(1L, length(columns), by = step)) {
            take <- s:min(s + step - 1L, length(columns))
            P <- Z[as.vector(index[, take]), , drop = FALSE]
            dim(P) <- c(n, length(take) * k)
            lag <- w$lag(P)
            for (at in seq_along(take)) {
                cols <- (seq_len(k) - 1L) * length(take) + at
                Pz <- P[, cols, drop = FALSE]
                Lz <- lag[, cols, drop = FALSE]
                stats <- cbind(colSums(Pz[, a, drop = FALSE] * Lz[, b, drop = FALSE]),
                               colSums(Lz[, a, drop = FALSE] * Lz[, b, drop = FALSE]) * (n / w$m))
                if (columns[take[at]] == 1) {
                    state$observed <- stats
                } else {
                    state$below <- state$below + (stats < state$observed)
                    state$ties <- state$ties + (stats == state$observed)
                }
            }
        }
        state
    })
    p <- mc_p_value(mc_rank(done$below, done$ties), nsim, alternative)
    dim(p) <- dim(done$below)
    data.frame(x = pairs$names[, 1L], y = pairs$names[, 2L], I = done$observed[, 1L], I.p.value = p[, 1L],
               L = done$observed[, 2L], L.p.value = p[, 2L], stringsAsFactors = FALSE)
}

bivariate_moran <- function(x, W, y = x, variables = "columns", nsim = 0, pairs = NULL,
                            alternative = "greater", group = NULL) {
    xname <- deparse1(substitute(x))
    yname <- deparse1(substitute(y))
    if (inherits(W, "weights_parts")) {
        check_parts_group(group)
        return(bivariate_moran_parts(x, W, y, missing(y), variables, nsim, pairs, alternative, xname, yname))
    }
    rows <- check_orientation(variables)
    rows <- rows || is_omics_object(x)
    x <- omics_layer(x)
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 0L)
    if (nsim > 0 && is.null(pairs)) stopf("'pairs' must be given with 'nsim'")
    if (nsim == 0 && !is.null(pairs)) {
        stopf("'pairs' chooses the pairs of the permutation tests, which run only with 'nsim' > 0")
    }
    what <- "the bivariate Moran's I"
    same <- missing(y)
    if (!is.null(group)) return(grouped_bivariate(x, W, if (!same) y, rows, nsim, pairs, alternative, group))
    xs <- bivariate_features(x, W, what, rows, xname, "x")
    W <- xs$W
    ys <- if (same) xs else bivariate_features(y, W, what, rows, yname, "y")
    w <- prepare_lags(W, what)
    n <- nrow(W)
    if (nsim > 0) {
        pairs <- check_pairs(pairs, xs$vars$labels, ys$vars$labels)
        check_nsim_permutations(nsim, n, "points")
        return(pair_permutations(xs, ys, pairs, w, n, nsim, alternative))
    }
    bivariate_matrices(xs, ys, w, n)
}

# ---- groups of points ----

# bivariate_moran() of each group of points alone (grouped_tests(),
# stat-engine.R), y (NULL for x itself) split as x is: a data frame of a
# row per group and pair of features, the group first. Without
# permutations its columns are x, y, I and L, the entries of the group's
# matrices; with them, those of the pairs' permutation tests.
grouped_bivariate <- function(x, W, y, rows, nsim, pairs, alternative, group) {
    if (!is.null(y)) check_group_points(y, as_base_dense(as_weights(W)), rows, "y")
    run <- function(x, W, m) {
        y <- if (is.null(y)) x else group_values(y, m, rows)
        bivariate_moran(x, W, y, if (rows) "rows" else "columns", nsim, pairs, alternative)
    }
    as_rows <- function(res) {
        if (is.data.frame(res)) return(res)
        labels <- dimnames(res$I)
        data.frame(x = rep(labels[[1L]], length(labels[[2L]])), y = rep(labels[[2L]], each = length(labels[[1L]])),
                   I = as.vector(res$I), L = as.vector(res$L), stringsAsFactors = FALSE)
    }
    grouped_tests(x, W, group, rows, run, "none", as_rows = as_rows)
}
