# The global tests, the permutation test, the pairs of features, General G
# and the spatial lag on W in parts (the nouns are those of
# parts-stats-0-runs.R): moran_test(), geary_test(), moran_mc(),
# bivariate_moran(), general_g_test(), spatial_lag() and moran_plot()'s lag
# given a "weights_parts" come here. The prepared W of the engine
# (stat-engine.R) is made of the parts' shares: the row sums first
# (parts_rows()), then the column sums of W* and S1 in one pass over the
# parts; the variables' quadratic forms z'W*z in runs of variables, one a
# worker, each run passing over all parts. The moments, p-values and
# results are the engine's own.
#
# What crosses between processes: to each future Wp (the manifest), the
# reciprocals of the row sums (n doubles) and, where they take them, the
# variables (forked workers read them from the session's memory); back,
# for each part, its points' row or column sums or lags, and for each
# variable a few sums.

# moran_test() and geary_test() on W in parts, as moran_test_impl() and
# geary_test_impl() on the dgCMatrix W: `statistic` "I" or "C".
global_test_parts <- function(x, Wp, statistic, alternative, randomisation, variables, p.adjust, group,
                              xname, wname) {
    alternative <- check_alternative(alternative)
    randomisation <- check_flag(randomisation, "randomisation")
    rows <- check_orientation(variables)
    method <- check_p_adjust(p.adjust)
    check_parts_group(group)
    moran <- statistic == "I"
    res <- parts_global(x, Wp, statistic, if (moran) "Moran's I" else "Geary's C",
                        if (moran) moran_moments else geary_moments, alternative, randomisation,
                        weighted = !moran, rows = rows)
    if (moran) return(global_result(res, "I", "Moran I", alternative, randomisation, xname, wname, res$n, method))
    text <- if (alternative == "two.sided") alternative else paste("Expectation", alternative, "than statistic")
    global_result(res, "C", "Geary C", text, randomisation, xname, wname, res$n, method)
}

# global_test() on W in parts: the same list, from the same moments. W is
# prepared from the parts (parts_prepare()); the variables' sums are the
# engine's batch_sums() of each batch, whose quadratic forms come from the
# parts (variable_pieces()).
parts_global <- function(x, Wp, statistic, name, moments, alternative, randomisation, weighted, rows) {
    vars <- test_variables(x, parts_stand_in(Wp), name, rows)
    vars$W <- NULL
    n <- Wp$n
    assumption <- if (randomisation) "randomisation" else "normality"
    what <- sprintf("the variance of %s under %s", statistic, assumption)
    w <- parts_prepare(Wp, if (randomisation) 4L else 2L, what)
    batches <- feature_batches(n, vars$count)
    if (length(batches) == 0L) batches <- list(integer(0))
    parts <- variable_pieces(Wp, w, batches, function(j) vars$columns(j), weighted, vars$count >= upper_count)
    global_moments(parts, w, n, vars, statistic, moments, alternative, randomisation)
}

# W prepared for the global tests from its parts (as prepare_global()
# prepares a W, without `first` and `quad`): the rows first, then one pass
# over the parts for the column sums of W* and S1.
parts_prepare <- function(Wp, needed, what) {
    n <- Wp$n
    w <- parts_rows(Wp, needed, what)
    column_sums <- numeric(n)
    S1 <- 0
    for (s in over_parts(Wp, part_global, list(d = w$d), "Global tests on parts")) {
        column_sums[s$rows] <- s$column_sums
        S1 <- S1 + s$S1
    }
    w$column_sums <- column_sums
    w$S1 <- S1
    w$S2 <- sum((w$linked + column_sums)^2)
    w$entries <- sum(Wp$parts$column_links)
    w
}

# A part's shares of the prepared W. With its rows of W* (R's columns times
# d) and its columns of W* (C's rows times d), A = W*[rows, ] +
# t(W*[, rows]) as columns gives its share of S1 = sum(A^2) / 2; the column
# sums of W* at its points come from C.
part_global <- function(part, shared) {
    halves <- part_halves(part, shared$d)
    list(rows = part$rows, column_sums = colSums(halves$C), S1 = sum(halves$A@x^2) / 2)
}

# A part's rows of W* as columns (R's columns times d), its columns of W*
# (C's rows times d), and A = W*[rows, ] + t(W*[, rows]) as columns. W's
# pattern is symmetric where it comes from distances: its rows and columns
# then hold the same entries, and A those of either.
part_halves <- function(part, d) {
    R <- part$R
    C <- part$C
    R@x <- R@x * rep.int(d[part$rows], diff(R@p))
    C@x <- C@x * d[C@i + 1L]
    A <- if (identical(R@p, C@p) && identical(R@i, C@i)) {
        A <- R
        A@x <- R@x + C@x
        A
    } else {
        as(R + C, "CsparseMatrix")
    }
    list(R = R, C = C, A = A)
}

# The quadratic forms z'W*z of the columns of a matrix Z on W in parts, as
# the prepared W's `quad` gives them: each part read in turn, its shares
# added in the parts' order. Its environment holds Wp and d alone, so that
# a worker of a plan that is sent it reads the parts itself.
parts_quad <- function(Wp, d) {
    force(Wp)
    force(d)
    function(Z) {
        total <- numeric(ncol(Z))
        for (k in seq_len(part_count(Wp))) {
            part <- read_checked(Wp, k)
            Rs <- part$R
            Rs@x <- Rs@x * rep.int(d[part$rows], diff(Rs@p))
            total <- total + colSums(Z[part$rows, , drop = FALSE] * as.matrix(crossprod(Rs, Z)))
        }
        total
    }
}

# The sums of each batch of variables (read by `read`), as the engine's
# batch_sums() gives them on the prepared W `w`: the batches in runs, one
# for each worker (in this process without a plan), each run's variables
# centred there and their quadratic forms z'W*z taken part by part, every
# part read once for as many of the run's batches as hold about
# held_values values. A variable's sum is added over the parts in their
# order, wherever it is computed, and its column of a product is the same
# whatever the others beside it. With `upper` (chosen for all the
# variables, never for a run), each part's products take the upper half of
# its share of W* (part_upper_half()), which pays for its making from
# upper_count variables on, as on the dgCMatrix W; the rows of W* as they
# are otherwise.
#
# Under a plan that does not fork, each run's piece carries its own
# variables' columns, and the workers are sent no reader: a reader's
# environment holds all the variables, which every future would be sent
# (a worker of a run so holds its own variables alone). Forked workers
# share this process's memory, and read the variables where they are.
variable_pieces <- function(Wp, w, batches, read, weighted, upper) {
    n <- Wp$n
    runs <- split_units(lengths(batches) * (w$entries + 16 * n), plan_workers())
    apart <- length(runs) > 1L && plan_workers() > 1L && !plan_forks()
    pieces <- lapply(runs, function(r) {
        columns <- unlist(batches[r], use.names = FALSE)
        list(batches = batches[r], columns = columns, X = if (apart) read(columns))
    })
    shared <- list(Wp = Wp, read = if (!apart) read, w = w[c("linked", "d", "column_sums")], weighted = weighted,
                   upper = upper)
    done <- run_pieces(pieces, variables_piece, shared, length(runs), "Global tests on parts")
    do.call(c, done)
}

held_values <- 2^24
upper_count <- 16L

# The values of a block of columns of the variables, at the rows a part's
# entries touch, that one product takes: about as many as the processor's
# cache holds beside the part: the part is then read once for a block of
# a few columns, where a product of all n rows would read each column's
# values from all over memory.
cached_values <- 2^16

variables_piece <- function(piece, shared, step = NULL) {
    read <- if (is.null(piece$X)) shared$read else function(j) piece$X[, match(j, piece$columns), drop = FALSE]
    Wp <- shared$Wp
    d <- shared$w$d
    batches <- piece$batches
    width <- max(1L, held_values %/% max(1L, Wp$n * max(lengths(batches))))
    out <- list()
    for (first in seq.int(1L, length(batches), by = width)) {
        chunk <- first:min(first + width - 1L, length(batches))
        centred <- lapply(batches[chunk], function(j) centre_columns(read(j)))
        z <- lapply(centred, function(c) c$z[, !c$constant, drop = FALSE])
        batch_of <- rep.int(seq_along(z), vapply(z, ncol, 1L))
        Z <- do.call(cbind, z)
        z <- NULL
        quads <- numeric(ncol(Z))
        for (k in seq_len(if (ncol(Z) > 0L) part_count(Wp) else 0L)) {
            part <- read_checked(Wp, k)
            if (shared$upper) {
                cut <- touched_rows(part_upper_half(part, d))
                columns <- max(1L, cached_values %/% max(1L, length(cut$touched)))
            } else {
                cut <- list(R = part$R, touched = NULL)
                cut$R@x <- cut$R@x * rep.int(d[part$rows], diff(cut$R@p))
                columns <- ncol(Z)
            }
            for (at in seq.int(1L, ncol(Z), by = columns)) {
                block <- at:min(at + columns - 1L, ncol(Z))
                at_rows <- if (is.null(cut$touched)) Z[, block, drop = FALSE] else Z[cut$touched, block, drop = FALSE]
                quads[block] <- quads[block] + colSums(Z[part$rows, block, drop = FALSE] *
                                                       as.matrix(crossprod(cut$R, at_rows)))
            }
        }
        out <- c(out, lapply(seq_along(chunk), function(b) {
            batch_sums(centred[[b]], shared$w, function(zb) quads[batch_of == b], shared$weighted)
        }))
    }
    if (!is.null(step)) step()
    out
}

# A part's columns of U, the upper triangle of A = W* + t(W*) with its
# diagonal halved, as columns of its points: z'W*z = z'Uz, a pair of
# points counted once, in the part of the later one, with half the entries
# of the part's rows of W* (A from part_halves()).
part_upper_half <- function(part, d) {
    A <- part_halves(part, d)$A
    column <- rep.int(seq_along(part$rows), diff(A@p))
    point <- part$rows[column] - 1L
    x <- A@x
    diagonal <- A@i == point
    x[diagonal] <- x[diagonal] / 2
    keep <- A@i <= point
    new("dgCMatrix", i = A@i[keep], p = c(0L, cumsum(tabulate(column[keep], length(part$rows)))), x = x[keep],
        Dim = A@Dim)
}

# ---- The spatial lag ----------------------------------------------------------

# spatial_lag() on W in parts: each part gives the lags of its own points,
# t(R) X, which the session puts in their rows. `X` is the checked matrix
# of doubles (or vector) that spatial_lag() multiplies.
parts_lag <- function(Wp, X) {
    X <- as.matrix(X)
    lag <- matrix(0, Wp$n, ncol(X))
    for (s in over_parts(Wp, part_lag, list(X = X), "Spatial lag on parts", cost = ncol(X))) {
        lag[s$rows, ] <- s$lag
    }
    lag
}

part_lag <- function(part, shared) list(rows = part$rows, lag = as.matrix(crossprod(part$R, shared$X)))

# ---- The permutation test -----------------------------------------------------

# moran_mc() on W in parts, as moran_mc_impl() on the dgCMatrix W: the
# draws are the engine's (permutation_statistics()), made in this process
# without a plan, those of the dgCMatrix W; each product of the permuted
# variables with W* is taken part by part (parts_quad()), in this process
# or, under a plan, in the worker that takes the block of simulations.
moran_mc_parts <- function(x, Wp, nsim, alternative, xname, wname, variables, p.adjust) {
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 1L)
    rows <- check_orientation(variables)
    method <- check_p_adjust(p.adjust)
    vars <- test_variables(x, parts_stand_in(Wp), "Moran's I", rows)
    vars$W <- NULL
    n <- Wp$n
    check_nsim_permutations(nsim, n, "values of 'x'")
    w <- parts_prepare(Wp, 1L, "Moran's I")
    w$quad <- parts_quad(Wp, w$d)
    sims <- permutation_statistics(vars, w, n, nsim, keep_all = !vars$table)
    mc_result(sims, vars, nsim, alternative, method, xname, wname)
}

# ---- Pairs of features --------------------------------------------------------

# bivariate_moran() on W in parts: I and L of a dense x from the parts'
# shares (parts_bivariate_matrices()); for a sparse x and the permutations,
# the prepared lags of prepare_lags(), W* Z from each part's rows and
# t(W*) Z from each part's columns, each product shared out over the parts
# (over_parts()), and the features, their products and permutations the
# engine's (stat-bivariate.R), in this process.
bivariate_moran_parts <- function(x, Wp, y, same, variables, nsim, pairs, alternative, xname, yname) {
    rows <- check_orientation(variables)
    alternative <- check_alternative(alternative)
    nsim <- check_nsim(nsim, 0L)
    if (nsim > 0 && is.null(pairs)) stopf("'pairs' must be given with 'nsim'")
    if (nsim == 0 && !is.null(pairs)) {
        stopf("'pairs' chooses the pairs of the permutation tests, which run only with 'nsim' > 0")
    }
    what <- "the bivariate Moran's I"
    stand_in <- parts_stand_in(Wp)
    xs <- bivariate_features(x, stand_in, what, rows, xname, "x")
    ys <- if (same) xs else bivariate_features(y, stand_in, what, rows, yname, "y")
    # The column sums of W* that prepare_lags() gives serve no pair.
    w <- parts_rows(Wp, 1L, what)
    w <- c(w[c("linked", "d", "m")], list(lag = function(Z) parts_products(Wp, w$d, Z, FALSE),
                                                         lag_t = function(Z) parts_products(Wp, w$d, Z, TRUE)))
    n <- Wp$n
    if (nsim > 0) {
        pairs <- check_pairs(pairs, xs$vars$labels, ys$vars$labels)
        check_nsim_permutations(nsim, n, "points")
        return(pair_permutations(xs, ys, pairs, w, n, nsim, alternative))
    }
    if (!is.null(xs$sparse) || any(xs$raw)) return(bivariate_matrices(xs, ys, w, n))
    parts_bivariate_matrices(Wp, xs, ys, w, n, same)
}

# bivariate_matrices() of a dense x on W in parts, in one pass over the
# parts for each batch of y's features: with W* Z taken from a part's rows
# of W alone, a part gives of each pair its rows' share of za' W* zb and of
# (W* za)'(W* zb), the products of x's centred features and of their lags
# with the lags of y's, which the session adds in the parts' order. A batch
# of y holds at most as many values as x's centred features, or
# product_values: the lags of x, taken again for each batch, then cost
# about as much as those of y; the pairs of x with itself are one batch.
parts_bivariate_matrices <- function(Wp, xs, ys, w, n, same) {
    p <- xs$vars$count
    q <- ys$vars$count
    I <- L <- matrix(NA_real_, p, q, dimnames = list(xs$vars$labels, ys$vars$labels))
    Zx <- centre_columns(xs$vars$columns(seq_len(p)))$z
    scale <- 1 / sqrt(ifelse(xs$constant, NaN, xs$zz))
    # The pairs of x with itself take y's unit features as x's centred ones
    # scaled, and their lags as x's lags scaled.
    unit <- if (same) ifelse(xs$zz > 0, 1 / sqrt(xs$zz), 0)
    for (j in feature_batches(n, q, if (same) as.numeric(n) * q else max(tuning("product_values"), as.numeric(n) * p))) {
        shared <- list(d = w$d, Zx = Zx, Zy = if (!same) unit_columns(ys, j), unit = unit)
        both <- Reduce(`+`, lapply(over_parts(Wp, part_bivariate, shared, "Pairs on parts",
                                              cost = 2 * p * length(j), runs = 3L), `[[`, "products"))
        I[, j] <- both[seq_len(p), , drop = FALSE] * scale
        L[, j] <- both[p + seq_len(p), , drop = FALSE] * scale * (n / w$m)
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

# A part's share of the products of x's centred features and of their lags
# with the lags of y's unit features, at its points: a matrix of x's
# features over y's, those of I above those of L.
part_bivariate <- function(part, shared) {
    cut <- touched_rows(part$R)
    R <- cut$R
    R@x <- R@x * rep.int(shared$d[part$rows], diff(R@p))
    lag_x <- as.matrix(crossprod(R, shared$Zx[cut$touched, , drop = FALSE]))
    lag_y <- if (is.null(shared$Zy)) {
        lag_x * rep(shared$unit, each = nrow(lag_x))
    } else {
        as.matrix(crossprod(R, shared$Zy[cut$touched, , drop = FALSE]))
    }
    list(products = crossprod(cbind(shared$Zx[part$rows, , drop = FALSE], lag_x), lag_y))
}

# A part's R cut to the rows that hold its entries (those of its points'
# neighbours, `touched`, increasing), its entries in the same order: its
# product with the same rows of a dense matrix of many columns reads a
# block of it that stays in the processor's cache, where the product with
# all n rows reads each column's entries from all over memory.
touched_rows <- function(R) {
    touched <- which(tabulate(R@i + 1L, nrow(R)) > 0L)
    at <- integer(nrow(R))
    at[touched] <- seq_along(touched)
    list(R = new("dgCMatrix", i = at[R@i + 1L] - 1L, p = R@p, x = R@x, Dim = c(length(touched), ncol(R))),
         touched = touched)
}

# W* Z, or with `transpose` t(W*) Z, of a dense matrix Z on W in parts: a
# part gives the rows of its own points, from its rows of W (R) or its
# columns (C).
parts_products <- function(Wp, d, Z, transpose) {
    out <- matrix(0, Wp$n, ncol(Z))
    shared <- list(d = d, Z = Z, transpose = transpose)
    for (s in over_parts(Wp, part_products, shared, "Lags on parts", cost = ncol(Z))) out[s$rows, ] <- s$product
    out
}

part_products <- function(part, shared) {
    d <- shared$d
    if (shared$transpose) {
        M <- part$C
        M@x <- M@x * d[M@i + 1L]
    } else {
        M <- part$R
        M@x <- M@x * rep.int(d[part$rows], diff(M@p))
    }
    list(rows = part$rows, product = as.matrix(crossprod(M, shared$Z)))
}

# The lag W* z of a vector z on W in parts, its rows checked for `what`: a
# point's row sum and lag come from its own part's rows, in one pass.
parts_scaled_lag <- function(Wp, z, what) {
    r <- lag <- numeric(Wp$n)
    for (s in over_parts(Wp, part_lag, list(X = cbind(1, z)), "Spatial lag on parts")) {
        r[s$rows] <- s$lag[, 1L]
        lag[s$rows] <- s$lag[, 2L]
    }
    check_row_sums(r)
    standardise_rows(r, 0L, what)$d * lag
}

# ---- General G ------------------------------------------------------------------

# general_g_test() on W in parts, W's weights as they are: its constants S0,
# S1 and S2 and each variable's x'Wx from the parts' shares (one pass, after
# the rows), the power sums from the engine's general_g_columns() on the
# stand-in, whose x'Wx is then that of the parts; the moments, checks and
# result as on the dgCMatrix W.
general_g_parts <- function(x, Wp, alternative, variables, p.adjust, xname, wname) {
    alternative <- check_alternative(alternative)
    rows <- check_choice(variables, c("columns", "rows"), "variables", last = " or ") == "rows"
    method <- check_p_adjust(p.adjust)
    if (is.numeric(x) && is.null(dim(x)) && length(x) > 0L && !anyNA(x) && all(x == 0)) {
        stopf("'x' is all zero: General G is undefined", class = "x")
    }
    stand_in <- parts_stand_in(Wp)
    vars <- test_variables(x, stand_in, "General G", rows)
    n <- Wp$n
    w <- parts_rows(Wp, 0L, "General G")
    m <- w$m
    if (m < 4L) {
        stopf("the variance of General G needs at least 4 points with neighbours; 'W' has %d", m, class = "W")
    }
    batches <- feature_batches(n, vars$count)
    shares <- over_parts(Wp, part_general_g, list(batches = batches, read = vars$columns), "General G on parts",
                         cost = max(1L, vars$count), finish = run_general_g)
    column_sums <- numeric(n)
    for (s in shares) column_sums[s$rows] <- s$column_sums
    add <- function(f) Reduce(`+`, lapply(shares, f))
    constants <- list(m = m, S0 = add(function(s) s$S0), S1 = add(function(s) s$S1),
                      S2 = sum((w$r + column_sums)^2))
    parts <- lapply(seq_along(batches), function(b) {
        columns <- general_g_columns(vars$columns(batches[[b]]), stand_in, w$linked)
        columns$G <- add(function(s) s$G[[b]])
        columns
    })
    general_g_result(parts, constants, vars, rows, method, alternative, xname, wname, m, n)
}

# A part's shares of W's constants, its weights as they are: S0, S1 (from
# W[rows, ] + t(W[, rows]) as columns) and the column sums at its points.
part_general_g <- function(part, shared) {
    R <- part$R
    C <- part$C
    A <- if (identical(R@p, C@p) && identical(R@i, C@i)) R@x + C@x else (R + C)@x
    list(rows = part$rows, S0 = sum(R@x), S1 = sum(A^2) / 2, column_sums = colSums(C), R = R, G = list())
}

# Each batch's x'Wx by part, on the run's parts, the batch read and scaled
# once as general_g_columns() scales it (by a power of two near each
# column's largest value).
run_general_g <- function(held, shared) {
    for (b in seq_along(shared$batches)) {
        X <- shared$read(shared$batches[[b]])
        largest <- apply(X, 2L, max)
        scale <- ifelse(largest > 0, 2^floor(log2(pmax(largest, .Machine$double.xmin))), 1)
        X <- X / rep(scale, each = nrow(X))
        for (h in seq_along(held)) {
            part <- held[[h]]
            held[[h]]$G[[b]] <- colSums(X[part$rows, , drop = FALSE] * as.matrix(crossprod(part$R, X)))
        }
    }
    lapply(held, function(h) h[c("rows", "S0", "S1", "column_sums", "G")])
}
