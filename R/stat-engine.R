# The engine of the tests: what the global tests share (the variables of x
# as centred columns, and W prepared once for any number of them), and what
# the local statistics take from it (the variables, their centring, the row
# sums of W standardised and checked, the p-values).
#
# Nouns:
# - variable: a column of x (a vector is one variable);
# - batch: the variables taken at once, about 2 MB of them (column_batches());
# - W*: W with each row that has neighbours divided by its sum;
# - prepared W: the points with neighbours, the column sums of W*, the
#   constants S1 and S2, and a function that gives the quadratic forms
#   z'W*z of the columns of a matrix z: all that Moran's I and Geary's C
#   need;
# - path: how W is prepared, dense (from W itself, by matrix products and
#   tiles) or sparse (from one compressed sparse copy).

# The variables of a data frame of numeric columns, as a list of vectors:
# a matrix column gives its columns, named as as.matrix() names them ("m.1"
# or "m.a" after the matrix's column names, "m" for one column), just as
# spatial_weights() takes them as axes.
frame_variables <- function(x) {
    wide <- vapply(x, is.matrix, NA)
    if (!any(wide)) return(x)
    parts <- lapply(seq_along(x), function(j) {
        v <- x[[j]]
        if (!wide[j]) return(setNames(list(v), names(x)[j]))
        inner <- colnames(v)
        if (is.null(inner)) inner <- seq_len(ncol(v))
        labels <- if (ncol(v) == 1L) names(x)[j] else paste(names(x)[j], inner, sep = ".")
        setNames(lapply(seq_len(ncol(v)), function(k) v[, k]), labels)
    })
    do.call(c, parts)
}

# The columns 1 to count in batches whose matrices of n rows hold about
# 2^18 entries (2 MB) each: R then reuses the memory of one batch for the
# next, where larger temporaries would each take fresh memory from the
# system, which costs more than the arithmetic on them.
column_batches <- function(n, count) {
    if (count == 0L) return(list())
    width <- max(1L, 2^18 %/% max(n, 1L))
    lapply(seq.int(1L, count, by = width), function(first) first:min(first + width - 1L, count))
}

# The variables of x, a numeric vector or a numeric matrix or data frame
# (one variable a column, or a row of a matrix with rows = TRUE), checked
# against W: their number and names, and a function that gives some of them
# as a matrix of doubles. W's shape is checked after the type of x, before
# its size; the values of x after both. A matrix of the Matrix package is
# read by matrix_variables() (stat-variables.R).
test_variables <- function(x, W, statistic, rows = FALSE) {
    check_variables_shape(x)
    if (is(x, "Matrix")) return(matrix_variables(x, W, rows))
    table <- is.matrix(x) || is.data.frame(x)
    frame <- is.data.frame(x)
    if (frame && rows) {
        stop("'x' is a data frame, whose variables are its columns: 'variables' must be \"columns\"",
             call. = FALSE)
    }
    rows <- rows && table
    if (frame) {
        numeric <- vapply(x, function(v) is.numeric(v) && (is.null(dim(v)) || is.matrix(v)), NA)
        if (!all(numeric)) {
            stop(sprintf("'x' has columns that are not numeric: %s", name_list(names(x)[!numeric])),
                 call. = FALSE)
        }
        points <- nrow(x)
        x <- frame_variables(x)
        labels <- names(x)
        columns <- function(j) matrix(as.double(unlist(x[j], use.names = FALSE)), points, length(j))
    } else if (table) {
        if (!is.numeric(x)) stop("'x' must be a numeric matrix or data frame", call. = FALSE)
        points <- if (rows) ncol(x) else nrow(x)
        labels <- if (rows) rownames(x) else colnames(x)
        columns <- function(j) {
            X <- if (rows) base::t(x[j, , drop = FALSE]) else x[, j, drop = FALSE]
            storage.mode(X) <- "double"
            dimnames(X) <- NULL
            X
        }
    } else {
        if (!is.numeric(x)) stop("'x' must be a numeric vector", call. = FALSE)
        points <- length(x)
        labels <- NULL
        columns <- function(j) matrix(as.double(x), points, 1L)
    }
    check_weights_shape(W)
    if (points != nrow(W)) {
        stop(sprintf("'x' has %d %s but 'W' has %d rows", points,
                     if (rows) "columns" else if (table) "rows" else "values", nrow(W)), call. = FALSE)
    }
    if (!table) {
        if (!all(is.finite(x))) stop("'x' has NA, NaN or infinite values", call. = FALSE)
        if (all(x == x[1L])) stop(sprintf("'x' is constant: %s is undefined", statistic), call. = FALSE)
        return(list(table = FALSE, count = 1L, labels = NULL, columns = columns))
    }
    count <- if (frame) length(x) else if (rows) nrow(x) else ncol(x)
    if (is.null(labels)) labels <- character(count)
    unnamed <- is.na(labels) | labels == ""
    labels[unnamed] <- paste0("V", seq_len(count))[unnamed]
    # A pass without temporaries first; the columns one by one only when it
    # finds a value that is not finite (or a sum that overflows).
    finite <- function(v) !anyNA(v) && (is.integer(v) || is.finite(sum(v)))
    if (!if (frame) all(vapply(x, finite, NA)) else finite(x)) {
        bad <- unlist(lapply(column_batches(points, count), function(j) {
            j[colSums(!is.finite(columns(j))) > 0]
        }))
        if (length(bad)) {
            stop(sprintf("'x' has NA, NaN or infinite values in %s: %s", if (rows) "rows" else "columns",
                         name_list(labels[bad])), call. = FALSE)
        }
    }
    list(table = TRUE, count = count, labels = labels, columns = columns)
}

# The deviations of each column of X from its mean, with their sums of
# squares and of fourth powers. Each column is first shifted by its first
# value, so that its mean is small against its spread and the rounding of
# that mean hardly moves the deviations, however far from zero the values
# lie; a constant column gets deviations of exactly zero. The rare columns
# whose differences or fourth powers overflow or underflow are redone one
# by one: divided by 2^64 first when their values exceed 2^1000, then their
# deviations divided by a power of two near the largest. Both are exact,
# and no statistic changes when a column is scaled.
centre_columns <- function(X) {
    n <- nrow(X)
    if (n == 0L) return(list(z = X, zz = numeric(ncol(X)), z4 = numeric(ncol(X)), constant = rep(TRUE, ncol(X))))
    Z <- X - rep(X[1L, ], each = n)
    Z <- Z - rep(colMeans(Z), each = n)
    squares <- Z * Z
    zz <- colSums(squares)
    z4 <- colSums(squares * squares)
    rm(squares)
    for (j in which(!is.finite(z4) | z4 < 2^-900)) {
        x <- X[, j]
        if (max(abs(x)) > 2^1000) x <- x / 2^64
        z <- x - x[1L]
        z <- z - mean(z)
        largest <- max(abs(z))
        if (largest > 0) z <- z / 2^floor(log2(largest))
        Z[, j] <- z
        zz[j] <- sum(z^2)
        z4[j] <- sum(z^4)
    }
    list(z = Z, zz = zz, z4 = z4, constant = zz == 0)
}

# From the row sums r of W: the points with neighbours and the reciprocals
# of their row sums, checked.
standardise_rows <- function(r, needed, what) {
    linked <- r > 0
    d <- ifelse(linked, 1 / r, 0)
    if (any(linked & !is.finite(d))) {
        stop("a row sum of 'W' is too small to invert: rescale 'W'", call. = FALSE)
    }
    m <- sum(linked)
    if (m < needed) {
        stop(sprintf("%s needs at least %s with neighbours; 'W' has %d", what,
                     if (needed == 1L) "one point" else paste(needed, "points"), m), call. = FALSE)
    }
    list(linked = linked, d = d, m = m)
}

# The share of W's entries up to which the tests use the sparse copy: at
# n = 20000 that path then needs at most half of W's size beyond W
# (bench/moran.md), and it is faster at every density below it.
sparse_share <- 1 / 12

# W's non-zero entries, estimated from about 2^18 of its entries in whole
# columns (at least 16 of them), spread over the matrix by the golden ratio.
sampled_entries <- function(W) {
    n <- nrow(W)
    count <- min(n, max(16L, 2^18 %/% n))
    columns <- unique(as.integer((seq_len(count) * 0.6180339887498949) %% 1 * n) + 1L)
    sum(W[, columns, drop = FALSE] != 0, na.rm = TRUE) / length(columns) * n
}

# The compressed sparse copy of W that the global tests work from, or NULL
# for the dense path: always a copy for a sparse matrix of the Matrix
# package (its dense ones arrive as base R matrices, see as_base_dense());
# for a dense W, when its share of non-zero entries is at most sparse_share,
# estimated first and then counted in the copy. `path` forces either path
# on a base R W.
global_sparse_copy <- function(W, path = NULL) {
    if (!is.matrix(W) || identical(path, "sparse")) return(as_sparse(W))
    if (identical(path, "dense")) return(NULL)
    limit <- sparse_share * as.numeric(nrow(W))^2
    if (sampled_entries(W) > limit) return(NULL)
    S <- as_sparse(W)
    if (length(S@x) > limit) NULL else S
}

dense_quadratic_forms <- function(W, d) function(Z) colSums(Z * (d * (W %*% Z)))

# S1 = sum over i, j of (W*[i, j] + W*[j, i])^2 / 2, with W*[i, j] =
# W[i, j] d[i], over square tiles: an off-diagonal pair of tiles (I, J) and
# (J, I) gives sum(Z^2), with Z = W*[I, J] + t(W*[J, I]), and a diagonal
# tile half of that. A tile holds at most 256 x 256 entries and a sixteenth
# of W; a step allocates seven.
dense_s1 <- function(W, d) {
    n <- nrow(W)
    size <- min(256L, (n + 3L) %/% 4L)
    tiles <- lapply(seq.int(1L, n, by = size), function(s) s:min(s + size - 1L, n))
    # Left to R, the tiles of one call would pile up to 0.45 W at n = 20000,
    # and to more than W at n = 2000; they are young objects, collected
    # after every quarter of W's size (or every MB).
    pace <- garbage_pacer(max(2 * n^2, 2^20))
    s1 <- 0
    for (i in seq_along(tiles)) {
        I <- tiles[[i]]
        for (j in i:length(tiles)) {
            J <- tiles[[j]]
            s1 <- s1 + sum((W[I, J, drop = FALSE] * d[I] + base::t(W[J, I, drop = FALSE] * d[J]))^2) /
                (if (i == j) 2 else 1)
            pace(56 * length(I) * length(J))
        }
    }
    s1
}

# The dense path: W's smallest entry, then its row sums together with W Z
# in one matrix product, the column sums of W* in another, and S1 by tiles.
prepare_global_dense <- function(W, Z, needed, what) {
    smallest <- min(W)
    if (is.na(smallest) || smallest == -Inf) {
        stop("'W' has NA, NaN or infinite entries", call. = FALSE)
    }
    if (smallest < 0) stop("'W' has negative entries", call. = FALSE)
    # Each matrix product below would convert an integer W to a double copy
    # of its own; one copy serves them all.
    if (is.integer(W)) storage.mode(W) <- "double"
    rz <- W %*% cbind(1, Z)
    r <- rz[, 1L]
    # A non-finite entry makes its row sum non-finite; a row sum can also
    # overflow, or be so small that its reciprocal does, from finite entries.
    bad <- !is.finite(r)
    if (any(bad) && any(W[bad, , drop = FALSE] == Inf)) {
        stop("'W' has NA, NaN or infinite entries", call. = FALSE)
    }
    check_row_sums(r)
    rows <- standardise_rows(r, needed, what)
    d <- rows$d
    column_sums <- drop(crossprod(W, d))
    c(rows, list(
        S1 = dense_s1(W, d),
        S2 = sum((rows$linked + column_sums)^2),
        column_sums = column_sums,
        first = colSums(Z * (d * rz[, -1L, drop = FALSE])),
        quad = dense_quadratic_forms(W, d),
        entries = as.numeric(nrow(W))^2))
}

# The product of a sparse and a dense matrix is one of Matrix's dense
# matrices, whose values serve without a copy.
sparse_quadratic_forms <- function(M) {
    function(Z) {
        P <- M %*% Z
        colSums(Z * if (isS4(P)) P@x else P)
    }
}

# The upper triangle of a square sparse A, its diagonal halved. Within a
# column of the triangle the rows increase, so that a diagonal entry is the
# column's last.
upper_half <- function(A) {
    U <- triu(A)
    last <- U@p[-1L]
    filled <- last > U@p[-length(U@p)]
    last <- last[filled]
    diagonal <- last[U@i[last] == which(filled) - 1L]
    x <- U@x
    x[diagonal] <- x[diagonal] / 2
    new("dgCMatrix", i = U@i, p = U@p, x = x, Dim = U@Dim)
}

# The sum of A[i, j] B[i, j] over the entries that both store. Within a
# run of columns, the positions j n + i of the entries of a matrix
# compressed by columns increase, so that findInterval() pairs them; runs
# of about 2^16 entries keep the memory this takes small.
matched_products <- function(A, B) {
    n <- as.numeric(nrow(A))
    width <- max(1L, as.integer(2^16 / max(1, length(A@x) / n)))
    total <- 0
    for (first in seq.int(1L, n, by = width)) {
        last <- min(first + width - 1L, n)
        position <- function(M) {
            entries <- seq.int(M@p[first] + 1L, length.out = M@p[last + 1L] - M@p[first])
            list(entries = entries,
                 key = rep.int(seq.int(first - 1L, last - 1L), diff(M@p[first:(last + 1L)])) * n +
                     M@i[entries])
        }
        a <- position(A)
        b <- position(B)
        k <- findInterval(a$key, b$key)
        hit <- k > 0L
        hit[hit] <- b$key[k[hit]] == a$key[hit]
        total <- total + sum(A@x[a$entries[hit]] * B@x[b$entries[k[hit]]])
    }
    total
}

# The sparse path, from the checked sparse copy of W (NULL when the tests
# take the dense path). W* is the copy with its rows scaled. S1 = sum(W*^2)
# + sum(W* t(W*)). When W's pattern of non-zero entries is symmetric, as
# that of rcpp_spatial_weights() is, A = W* + t(W*) has the same pattern and
# gives S1 = sum(A^2) / 2; for `count` quadratic forms or more to come, U,
# its upper triangle with the diagonal halved, then replaces W*, as z'W*z =
# z'Uz takes half the entries.
prepare_global_sparse <- function(W, Z, needed, what, path, count) {
    # The copy is made here, so that it is freed once its rows are scaled.
    S <- global_sparse_copy(W, path)
    if (is.null(S)) return(NULL)
    r <- check_row_sums(rowSums(S))
    rows <- standardise_rows(r, needed, what)
    S <- Diagonal(x = rows$d) %*% S
    column_sums <- colSums(S)
    St <- t(S)
    if (same_pattern(S, St)) {
        St@x <- S@x + St@x
        S1 <- sum(St@x^2) / 2
        if (count >= 16) S <- upper_half(St)
    } else {
        S1 <- sum(S@x^2) + matched_products(S, St)
    }
    rm(St)
    quad <- sparse_quadratic_forms(S)
    c(rows, list(
        S1 = S1,
        S2 = sum((rows$linked + column_sums)^2),
        column_sums = column_sums,
        first = quad(Z),
        quad = quad,
        entries = length(S@x)))
}

# W prepared for the global tests of the columns of Z (deviations from their
# means), whose quadratic forms come with it as `first`, and of `count`
# columns in all; `needed` points with neighbours at least, for what `what`
# names. The checks of W and their messages are the same on both paths.
prepare_global <- function(W, Z, needed, what, path, count) {
    W <- as_base_dense(W)
    if (nrow(W) == 0L) standardise_rows(numeric(0), needed, what)
    w <- prepare_global_sparse(W, Z, needed, what, path, count)
    if (is.null(w)) prepare_global_dense(W, Z, needed, what) else w
}

p_value <- function(deviate, alternative) {
    switch(alternative,
           greater = pnorm(deviate, lower.tail = FALSE),
           less = pnorm(deviate),
           two.sided = 2 * pnorm(abs(deviate), lower.tail = FALSE))
}

# The warning for a negative variance: under normality it depends on W
# alone, under randomisation also on the kurtosis of x.
warn_negative_variance <- function(statistic, randomisation, columns = NULL) {
    where <- if (is.null(columns)) "" else sprintf(" for columns %s", name_list(columns))
    cause <- if (randomisation) {
        "'x' and 'W' do not meet the assumptions of the test under randomisation"
    } else {
        "'W' does not meet the assumptions of the test under normality"
    }
    warning(sprintf("the variance of %s is negative%s: %s", statistic, where, cause), call. = FALSE)
}

# The sums over the deviations z of the columns of one batch, centred (see
# centre_columns()), that the moments of the global tests take: of z^2, of
# z^4, the quadratic forms z'W*z from `quad` and, where `weighted`, of z^2
# times the row and column sums of W*; `keep` tells the columns that are
# not constant, to which they belong.
batch_sums <- function(centred, w, quad, weighted) {
    keep <- !centred$constant
    z <- centred$z[, keep, drop = FALSE]
    list(keep = keep, zz = centred$zz[keep], z4 = centred$z4[keep], quad = quad(z),
         weighted = if (weighted) colSums(z * z * (w$linked + w$column_sums)))
}

# The sums of one batch of variables, as batch_sums() gives them: a batch of
# sparse features is multiplied as it is and centred through its sums
# (sparse_batch_sums()), any other centred first (or given as `centred`).
global_batch_sums <- function(batch, w, n, weighted, centred = NULL, quad = w$quad) {
    if (!is.null(batch$entries)) return(sparse_batch_sums(batch, quad(batch$X), w, n, weighted))
    batch_sums(if (is.null(centred)) centre_columns(batch$X) else centred, w, quad, weighted)
}

# The sums of a piece's batches of variables: read by `read` in this
# process, or sent read (`data`) to a worker. A function of the package's
# namespace, so that a worker is sent the piece and the prepared W alone.
global_piece <- function(piece, shared, step = NULL) {
    lapply(seq_along(piece$batches), function(b) {
        batch <- if (is.null(piece$read)) piece$data[[b]] else piece$read(piece$batches[[b]])
        sums <- global_batch_sums(batch, shared$w, shared$n, shared$weighted)
        if (!is.null(step)) step()
        sums
    })
}

# The sums of the batches of variables `batches` (read by `read`) on the
# prepared W, in order. Under a future plan the batches go in runs, one for
# each worker, each with the prepared W; a batch's sums are the same
# wherever they are computed. A forked worker reads its batches from this
# process's memory; any other is sent them, read here.
global_batches <- function(batches, read, w, n, weighted) {
    if (length(batches) == 0L) return(list())
    # A variable costs a product with W's entries and a few passes over
    # its values to centre it.
    runs <- split_units(lengths(batches) * (w$entries + 16 * n), plan_workers())
    forked <- length(runs) == 1L || inherits(future::plan(), "multicore")
    pieces <- lapply(runs, function(r) {
        if (forked) list(batches = batches[r], read = read) else list(batches = batches[r], data = lapply(batches[r], read))
    })
    done <- run_pieces(pieces, global_piece, list(w = w, n = n, weighted = weighted), length(batches),
                       "Global tests")
    do.call(c, done)
}

# The global test of each variable of x on W. `moments` is a function of
# the prepared W, the number of points, the sums over the deviations z of
# each column (`zz` of z^2, `z4` of z^4, `quad` the quadratic form z'W*z
# and, when `weighted` is TRUE, `weighted` of z^2 times the row and column
# sums of W*) and the assumption. It gives the statistic, its expectation
# and variance, and the difference that the standard deviate divides. A
# list of these with the deviate and p-value, one value a column (NA for
# constant ones), the columns' names and the number of points with
# neighbours.
global_test <- function(x, W, statistic, name, moments, alternative, randomisation,
                        weighted = FALSE, path = NULL, rows = FALSE) {
    vars <- test_variables(x, W, name, rows)
    n <- nrow(W)
    assumption <- if (randomisation) "randomisation" else "normality"
    needed <- if (randomisation) 4L else 2L
    what <- sprintf("the variance of %s under %s", statistic, assumption)
    batches <- if (is.null(vars$batch)) column_batches(n, vars$count) else feature_batches(n, vars$count)
    # W is prepared, and checked, even when x has no columns.
    if (length(batches) == 0L) batches <- list(integer(0))
    read <- function(j) if (is.null(vars$batch) || length(j) == 0L) list(X = vars$columns(j)) else vars$batch(j)
    # W is prepared with the first batch; the others then need only W.
    first <- read(batches[[1L]])
    centred <- if (is.null(first$entries)) centre_columns(first$X)
    w <- prepare_global(W, if (is.null(centred)) first$X else centred$z[, !centred$constant, drop = FALSE],
                        needed, what, path, vars$count)
    parts <- list(global_batch_sums(first, w, n, weighted, centred, function(z) w$first))
    rm(first, centred)
    w$first <- NULL
    parts <- c(parts, global_batches(batches[-1L], read, w, n, weighted))
    gather <- function(field) unname(unlist(lapply(parts, `[[`, field)))
    keep <- gather("keep")
    sums <- list(zz = gather("zz"), z4 = gather("z4"), quad = gather("quad"), weighted = gather("weighted"))
    res <- moments(w, n, sums, randomisation)
    negative <- res$variance < 0
    res$deviate <- res$difference / sqrt(ifelse(negative, NaN, res$variance))
    res$p.value <- p_value(res$deviate, alternative)
    res$difference <- NULL
    res <- lapply(res, function(values) replace(rep(NA_real_, length(keep)), keep, values))
    if (any(!keep)) {
        warning(sprintf("'x' has constant columns, whose tests are NA: %s", name_list(vars$labels[!keep])),
                call. = FALSE)
    }
    if (any(negative)) {
        warn_negative_variance(statistic, randomisation, if (vars$table) vars$labels[keep][negative])
    }
    c(res, list(table = vars$table, labels = vars$labels, m = w$m))
}

# What a global test returns, from the list of global_test(): for many
# variables a data frame with a row each, the statistic in the column named
# `statistic` ("I", "C"); for one an "htest" whose names begin with `label`
# ("Moran I", "Geary C"), as spdep's do. `alternative` is the htest's text.
global_result <- function(res, statistic, label, alternative, randomisation, xname, wname, n,
                          p.adjust = "none") {
    if (res$table) {
        out <- data.frame(variable = res$labels, estimate = res$estimate, expectation = res$expectation,
                          variance = res$variance, statistic = res$deviate, p.value = res$p.value,
                          stringsAsFactors = FALSE)
        names(out)[2] <- statistic
        return(adjust_p_values(out, p.adjust))
    }
    structure(list(
        statistic = setNames(res$deviate, paste(label, "statistic standard deviate")),
        p.value = res$p.value,
        estimate = setNames(c(res$estimate, res$expectation, res$variance),
                            c(paste(label, "statistic"), "Expectation", "Variance")),
        alternative = alternative,
        method = paste(label, "test under", if (randomisation) "randomisation" else "normality"),
        data.name = paste0(xname, "\nweights: ", wname,
                           if (res$m < n) "\nn reduced by no-neighbour observations", "\n")),
        class = "htest")
}
