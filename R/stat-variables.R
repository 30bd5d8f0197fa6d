# The variables of the global tests when there are many of them: a matrix
# of the Matrix package read a batch of features at a time, sparse as it
# comes, either way round; the sums from which a batch of sparse features is
# centred; and the adjusted p-values of many tests.
#
# Glossary. A feature is one variable of x (a gene); a point is one of W's
# rows (a cell, a spot). x holds its features in columns, or in rows with
# variables = "rows" (as the omics objects hold genes by cells). An entry is
# a value that a sparse x stores: its point, its feature and its value. The
# layout of a compressed sparse x is natural when each feature's entries lie
# together (a "dgCMatrix" with features in columns, a "dgRMatrix" with them
# in rows) and crossed otherwise; a crossed x, or one of triplets, is read
# in the order of one radix sort of its entries' features, made once.

# The size of a batch of features, as the number of values of its dense
# matrix: one batch's temporaries then take a few times that, whatever the
# number of features.
feature_batches <- function(points, count, values = tuning("feature_values")) {
    if (count == 0L) return(list())
    width <- max(1L, values %/% max(points, 1L))
    lapply(seq.int(1L, count, by = width), function(first) first:min(first + width - 1L, count))
}

# A dense matrix of the Matrix package: its batches through Matrix's own
# subsetting, one batch of values at a time; the features with a value that
# is not finite found batch by batch.
dense_reader <- function(x, rows) {
    batch <- function(j) {
        X <- if (rows) base::t(as(x[j, , drop = FALSE], "matrix")) else as(x[, j, drop = FALSE], "matrix")
        dimnames(X) <- NULL
        list(X = X)
    }
    count <- if (rows) nrow(x) else ncol(x)
    points <- if (rows) ncol(x) else nrow(x)
    bad <- unlist(lapply(feature_batches(points, count), function(j) {
        j[colSums(!is.finite(batch(j)$X)) > 0]
    }))
    list(batch = batch, bad = bad)
}

# A sparse x, read without a copy: a "dgCMatrix", "dgRMatrix" or
# "dgTMatrix" as it is, any other (symmetric, triangular, diagonal) first as
# the "dgCMatrix" it stands for. The entries are read in the order of their
# features, whose runs `starts` bounds: in place where the layout is
# natural, else through `sorted`, their places in x@x by feature. A crossed
# layout keeps, in that order, the point of each entry (4 bytes an entry),
# which it would otherwise have to search for in x@p batch after batch.
sparse_reader <- function(x, rows, points, count) {
    if (!is(x, "dgCMatrix") && !is(x, "dgRMatrix") && !is(x, "dgTMatrix")) {
        x <- as(as(x, "CsparseMatrix"), "generalMatrix")
    }
    runs <- function(feature) c(0, cumsum(as.numeric(tabulate(feature + 1L, count))))
    if (is(x, "dgTMatrix")) {
        feature <- if (rows) x@i else x@j
        point <- if (rows) x@j else x@i
        starts <- runs(feature)
        sorted <- if (is.unsorted(feature)) order(feature, method = "radix")
        point_of <- function(r, k) point[k] + 1L
        feature_at <- function(k) feature[k] + 1L
    } else {
        by_columns <- is(x, "dgCMatrix")
        inner <- if (by_columns) x@i else x@j
        pointer <- x@p
        if (by_columns != rows) {
            starts <- pointer
            sorted <- NULL
            point_of <- function(r, k) inner[k] + 1L
            feature_at <- function(k) findInterval(k - 1, pointer)
        } else {
            starts <- runs(inner)
            sorted <- order(inner, method = "radix")
            outer <- rep.int(seq_len(length(pointer) - 1L), diff(pointer))[sorted]
            point_of <- function(r, k) outer[r]
            feature_at <- function(k) inner[k] + 1L
        }
    }
    # Triplets may store a place more than once, meaning the sum.
    repeats <- is(x, "dgTMatrix")
    batch <- function(j, dense = TRUE) {
        width <- length(j)
        if (width == 0L) return(list(X = matrix(0, points, 0L)))
        first <- j[1L]
        bounds <- starts[first:(j[width] + 1L)]
        r <- seq.int(bounds[1L] + 1, length.out = bounds[width + 1L] - bounds[1L])
        k <- if (is.null(sorted)) r else sorted[r]
        feature <- rep.int(seq_len(width), diff(bounds))
        point <- point_of(r, k)
        value <- x@x[k]
        cell <- point + (feature - 1) * points
        if (repeats && anyDuplicated(cell)) {
            places <- unique(cell)
            value <- as.vector(rowsum(value, match(cell, places), reorder = TRUE))
            cell <- places
            feature <- (places - 1) %/% points + 1
            point <- (places - 1) %% points + 1
        }
        X <- if (dense) {
            X <- matrix(0, points, width)
            X[cell] <- value
            X
        }
        list(X = X, entries = list(feature = feature, point = point, value = value))
    }
    # A sum that is not finite finds any value that is not, without a
    # temporary of their number; it may also have overflowed.
    values <- x@x
    bad <- if (!is.finite(sum(values))) sort(unique(feature_at(which(!is.finite(values)))))
    list(batch = batch, bad = bad)
}

# The features of a matrix of the Matrix package x, checked against W as
# test_variables() checks a base matrix: their number and names, and
# `batch(j)`, which gives the features j (consecutive) as a matrix of
# doubles with a row a point and, for a sparse x, their entries.
matrix_variables <- function(x, W, rows) {
    if (!is(x, "dMatrix")) stop("'x' must be a numeric matrix or data frame", call. = FALSE)
    points <- if (rows) ncol(x) else nrow(x)
    check_weights_shape(W)
    if (points != nrow(W)) {
        stop(sprintf("'x' has %d %s but 'W' has %d rows", points, if (rows) "columns" else "rows", nrow(W)),
             call. = FALSE)
    }
    count <- if (rows) nrow(x) else ncol(x)
    labels <- dimnames(x)[[if (rows) 1L else 2L]]
    if (is.null(labels)) labels <- character(count)
    unnamed <- is.na(labels) | labels == ""
    labels[unnamed] <- paste0("V", seq_len(count))[unnamed]
    reader <- if (is(x, "sparseMatrix")) sparse_reader(x, rows, points, count) else dense_reader(x, rows)
    if (length(reader$bad)) {
        stop(sprintf("'x' has NA, NaN or infinite values in %s: %s", if (rows) "rows" else "columns",
                     name_list(labels[reader$bad])), call. = FALSE)
    }
    batch <- reader$batch
    list(table = TRUE, count = count, labels = labels, batch = batch,
         columns = function(j) batch(j)$X)
}

# Sums over the entries of each of `width` features: of the values to the
# powers one to four, then of the values times each column of `by` (a
# matrix with a row a point) and of their squares times `by2` (a vector).
# Features without entries sum to zero.
entry_sums <- function(entries, width, by = NULL, by2 = NULL) {
    v <- entries$value
    v2 <- v * v
    terms <- cbind(v, v2, v2 * v, v2 * v2, if (!is.null(by)) v * by[entries$point, , drop = FALSE],
                   if (!is.null(by2)) v2 * by2[entries$point])
    sums <- matrix(0, width, ncol(terms))
    if (length(v)) {
        present <- unique(entries$feature)
        sums[present, ] <- rowsum(terms, entries$feature, reorder = FALSE)
    }
    sums
}

# The largest n mean^2 / sum of squared deviations at which the deviations'
# sums are taken from the raw sums: the cancellation then costs at most
# about 12 bits in the fourth powers and 6 in the squares.
raw_centring_limit <- 64

# What global_test() keeps of a batch of sparse features, centred through
# sums: with mean u, sum((x - u)^2) = s2 - u s1, the fourth powers by the
# binomial expansion, and z'W*z = x'W*x - u (r'x + c'x) + u^2 m, with r and
# c the row and column sums of W* (r is 1 at each point with neighbours, m
# their number). `quad` holds x'W*x of the raw features. A feature that is
# zero throughout is constant; one whose cancellation would cost too much
# (a large mean against a small spread, values whose powers overflow or
# underflow, a constant other than zero) is centred in full instead, as a
# dense feature is.
sparse_batch_sums <- function(batch, quad, w, n, weighted) {
    width <- ncol(batch$X)
    g <- w$linked + w$column_sums
    sums <- entry_sums(batch$entries, width, cbind(w$linked, w$column_sums), if (weighted) g)
    s1 <- sums[, 1L]
    s2 <- sums[, 2L]
    u <- s1 / n
    zz <- s2 - u * s1
    z4 <- sums[, 4L] - 4 * u * sums[, 3L] + 6 * u^2 * s2 - 3 * n * u^4
    q <- quad - u * (sums[, 5L] + sums[, 6L]) + u^2 * w$m
    wz <- if (weighted) sums[, 7L] - 2 * u * (sums[, 5L] + sums[, 6L]) + u^2 * sum(g)
    zero <- s2 == 0
    good <- is.finite(sums[, 4L]) & is.finite(quad) & zz > 0 & n * u^2 <= raw_centring_limit * zz &
        z4 > 2^-900
    redo <- which(!zero & !good)
    keep <- !zero
    if (length(redo)) {
        centred <- centre_columns(batch$X[, redo, drop = FALSE])
        zz[redo] <- centred$zz
        z4[redo] <- centred$z4
        z <- centred$z[, !centred$constant, drop = FALSE]
        done <- redo[!centred$constant]
        q[done] <- w$quad(z)
        if (weighted) wz[done] <- colSums(z * z * g)
        keep[redo[centred$constant]] <- FALSE
    }
    list(keep = keep, zz = zz[keep], z4 = z4[keep], quad = q[keep], weighted = if (weighted) wz[keep])
}

# The p-values of many tests adjusted by stats::p.adjust()'s `method`, in a
# column p.adjusted after p.value; the rows as they are. NA p-values (of
# constant features) count as no test.
adjust_p_values <- function(out, method) {
    if (method == "none") return(out)
    columns <- append(as.list(out), list(p.adjusted = stats::p.adjust(out$p.value, method)),
                      after = match("p.value", names(out)))
    data.frame(columns, check.names = FALSE, stringsAsFactors = FALSE)
}
