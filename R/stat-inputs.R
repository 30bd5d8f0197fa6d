# The inputs of the tests: the variables of x (and y) in any class and
# orientation, checked against W and read a batch at a time as dense
# columns of doubles, and their centring, in full or, for sparse features,
# through their sums. Every test of the package reads its variables here.
#
# Glossary. A variable, or feature, is one column of x (a vector is one
# variable; a gene of an omics matrix); a point is one of W's rows (a cell,
# a spot). x holds its features in columns, or in rows with variables =
# "rows" (as the omics objects hold genes by cells). A batch is the
# features read at once (feature_batches()). An entry is a value that a
# sparse x stores: its point, its feature and its value. The layout of a
# compressed sparse x is natural when each feature's entries lie together (a
# "dgCMatrix" with features in columns, a "dgRMatrix" with them in rows) and
# crossed otherwise; a crossed x, or one of triplets, is read in the order
# of one radix sort of its entries' features, made once.

# The features 1 to count in batches whose dense matrices of `points` rows
# hold about `values` entries each (tuning size feature_values): one batch's
# temporaries then take a few times that, whatever the number of features,
# and R reuses the memory of one batch for the next, where larger
# temporaries would each take fresh memory from the system, which costs
# more than the arithmetic on them.
feature_batches <- function(points, count, values = tuning("feature_values")) {
    if (count == 0L) return(list())
    width <- max(1L, values %/% max(points, 1L))
    lapply(seq.int(1L, count, by = width), function(first) first:min(first + width - 1L, count))
}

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

# The labels of `count` variables: their names, "V" and their place where
# they have none.
variable_labels <- function(labels, count) {
    if (is.null(labels)) labels <- character(count)
    unnamed <- is.na(labels) | labels == ""
    labels[unnamed] <- paste0("V", seq_len(count))[unnamed]
    labels
}

# The names of the points of x, NULL where it has none: a vector's names, a
# matrix's row names (its column names with variables in rows), a data
# frame's row names unless they are only the numbers of its rows, as R
# gives them to a data frame read or subset (even as text).
point_names <- function(x, rows) {
    if (is.data.frame(x)) {
        if (.row_names_info(x) <= 0L) return(NULL)
        ids <- row.names(x)
        return(if (!identical(ids, as.character(seq_len(nrow(x))))) ids)
    }
    if (is.null(dim(x))) return(names(x))
    dimnames(x)[[if (rows) 2L else 1L]]
}

# The call that orders x as W's rows, with "%s" for W's names.
reorder_call <- function(name, x, rows) {
    if (is.null(dim(x))) paste0(name, "[%s]") else if (rows) paste0(name, "[, %s]") else paste0(name, "[%s, ]")
}

# The variables of x, a numeric vector or a numeric matrix or data frame
# (one variable a column, or a row of a matrix with rows = TRUE), checked
# against W: their number, names and orientation (`rows`), a function that
# gives some of them as a matrix of doubles, and W as the tests take it
# (weights_matrix()). W's
# shape is checked after the type of x, before its size; the values of x
# after both. `name` is the argument that x is ("x" or "y"), for the
# messages. A matrix of the Matrix package is read by matrix_variables().
# A Seurat object or a SingleCellExperiment gives its default layer
# (feature_layer(), omics-objects.R), genes in rows whatever `rows` says.
test_variables <- function(x, W, statistic, rows = FALSE, name = "x") {
    if (is_omics_object(x)) {
        x <- feature_layer(x)
        rows <- TRUE
    }
    check_variables_shape(x, name)
    if (is(x, "Matrix")) return(matrix_variables(x, W, rows, name))
    table <- is.matrix(x) || is.data.frame(x)
    frame <- is.data.frame(x)
    if (frame && rows) {
        stopf("'%s' is a data frame, whose variables are its columns: 'variables' must be \"columns\"", name,
              class = "x")
    }
    rows <- rows && table
    ids <- point_names(x, rows)
    reorder <- reorder_call(name, x, rows)
    if (frame) {
        numeric <- vapply(x, function(v) is.numeric(v) && (is.null(dim(v)) || is.matrix(v)), NA)
        if (!all(numeric)) {
            stopf("'%s' has columns that are not numeric: %s", name, name_list(names(x)[!numeric]), class = "x")
        }
        points <- nrow(x)
        x <- frame_variables(x)
        labels <- names(x)
        columns <- function(j) matrix(as.double(unlist(x[j], use.names = FALSE)), points, length(j))
    } else if (table) {
        # A logical matrix is taken as 0 and 1.
        check_numeric(x, name, "matrix or data frame", is.numeric(x) || is.logical(x))
        points <- if (rows) ncol(x) else nrow(x)
        labels <- if (rows) rownames(x) else colnames(x)
        columns <- function(j) {
            X <- if (rows) base::t(x[j, , drop = FALSE]) else x[, j, drop = FALSE]
            storage.mode(X) <- "double"
            dimnames(X) <- NULL
            X
        }
    } else {
        check_numeric(x, name, "vector")
        points <- length(x)
        labels <- NULL
        columns <- function(j) matrix(as.double(x), points, 1L)
    }
    W <- weights_matrix(W)
    check_points(points, W, name, if (rows) "columns" else if (table) "rows" else "values",
                 if (is.matrix(x)) if (rows) nrow(x) else ncol(x) else NA)
    check_point_names(ids, W, name, reorder)
    if (!table) {
        check_finite_vector(x, name)
        if (all(x == x[1L])) stopf("'%s' is constant: %s is undefined", name, statistic, class = "x")
        return(list(table = FALSE, count = 1L, labels = NULL, columns = columns, W = W))
    }
    count <- if (frame) length(x) else if (rows) nrow(x) else ncol(x)
    labels <- variable_labels(labels, count)
    # A pass without temporaries first; the columns batch by batch only when
    # it finds a value that is not finite (or a sum that overflows).
    finite <- function(v) !anyNA(v) && (is.integer(v) || is.finite(sum(v)))
    if (!if (frame) all(vapply(x, finite, NA)) else finite(x)) {
        check_finite_variables(unlist(lapply(feature_batches(points, count), function(j) {
            j[colSums(!is.finite(columns(j))) > 0]
        })), labels, rows, name)
    }
    list(table = TRUE, count = count, labels = labels, columns = columns, W = W, rows = rows)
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
# test_variables() checks a base matrix: their number and names, W as the
# tests take it, and `batch(j)`, which gives the features j (consecutive) as
# a matrix of doubles with a row a point and, for a sparse x, their entries.
matrix_variables <- function(x, W, rows, name) {
    # A logical one is taken as 0 and 1, a double copy of the same class.
    if (is(x, "lMatrix")) x <- as(x, "dMatrix")
    check_numeric(x, name, "matrix or data frame", is(x, "dMatrix"))
    points <- if (rows) ncol(x) else nrow(x)
    W <- weights_matrix(W)
    check_points(points, W, name, if (rows) "columns" else "rows", if (rows) nrow(x) else ncol(x))
    check_point_names(point_names(x, rows), W, name, reorder_call(name, x, rows))
    count <- if (rows) nrow(x) else ncol(x)
    labels <- variable_labels(dimnames(x)[[if (rows) 1L else 2L]], count)
    reader <- if (is(x, "sparseMatrix")) sparse_reader(x, rows, points, count) else dense_reader(x, rows)
    check_finite_variables(reader$bad, labels, rows, name)
    batch <- reader$batch
    list(table = TRUE, count = count, labels = labels, batch = batch,
         columns = function(j) batch(j)$X, W = W, rows = rows)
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

# The largest n mean^2 / sum of squared deviations at which the deviations'
# sums are taken from the raw sums: the cancellation then costs at most
# about 12 bits in the fourth powers and 6 in the squares.
raw_centring_limit <- 64
