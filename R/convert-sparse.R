# A user's weights matrix converted for the functions that take it: as
# compressed sparse columns (Matrix's "dgCMatrix"), the form that the
# weights lists and the sparse path of the tests work from, or as the base
# R matrix that a dense matrix of the Matrix package stands for. Any square
# numeric matrix of weights is accepted, dense or of the Matrix package; the
# checks and their messages (checks.R) are shared by every function that
# takes a W.

sparse_general <- function(W) {
    S <- as(W, "CsparseMatrix")
    if (!is(S, "generalMatrix")) S <- as(S, "generalMatrix")
    S
}

# A dense W straight to "dgCMatrix" in one pass of Matrix's compiled code,
# which counts the non-zero entries first and allocates only for them: no
# dense or logical copy of W. Not as(W, "CsparseMatrix"), which first tests
# W for symmetry within a tolerance (with temporaries of W's size) and may
# keep one triangle of a W that is only nearly symmetric, changing the
# other's values. Matrix 1.6 and later name this conversion .m2sparse().
dense_to_sparse <- function(W) {
    if (".m2sparse" %in% getNamespaceExports("Matrix")) {
        return(getExportedValue("Matrix", ".m2sparse")(W, "dgC"))
    }
    as(W, "dgCMatrix")
}

dense_to_sparse_by_blocks <- function(W) {
    n <- nrow(W)
    names <- dimnames(W)
    if (is.null(names)) names <- list(NULL, NULL)
    width <- max(1L, as.integer(tuning("convert_entries") %/% n))
    blocks <- lapply(seq.int(1L, n, by = width), function(first) {
        dense_to_sparse(W[, first:min(first + width - 1L, n), drop = FALSE])
    })
    counts <- unlist(lapply(blocks, function(B) diff(B@p)))
    if (sum(as.numeric(counts)) > .Machine$integer.max) {
        stopf("'W' has more non-zero entries than a sparse matrix can hold (2^31 - 1)", class = "size")
    }
    new("dgCMatrix",
        i = unlist(lapply(blocks, slot, "i")),
        p = c(0L, cumsum(counts)),
        x = unlist(lapply(blocks, slot, "x")),
        Dim = c(n, n), Dimnames = names)
}

# The compressed sparse copy of a square W, general (both triangles
# stored), double, with W's dimnames, its values checked. No n-by-n logical
# or index matrix is made: a dense W is converted in one call of Matrix's
# own code, which takes no memory beyond the copy, or, when it may have too
# many entries for a sparse matrix, by blocks of columns of at most
# convert_entries entries (2^21, 16 MB), so that beyond the copy itself only
# one block's worth of memory is taken. A zero weight is no link: zero
# entries are left out, those that a sparse W stores included (dropped once
# the values are checked, when the smallest is zero).
as_sparse <- function(W) {
    check_weights_shape(W)
    S <- if (!is.matrix(W)) {
        sparse_general(W)
    } else if (as.numeric(nrow(W))^2 > .Machine$integer.max) {
        dense_to_sparse_by_blocks(W)
    } else {
        dense_to_sparse(W)
    }
    check_weights_values(S@x)
    if (length(S@x) && min(S@x) == 0) S <- drop0(S)
    S
}

# A dense matrix of the Matrix package as the base R matrix it stands for,
# in full where it stores one triangle (symmetric or triangular), so that
# the tests take it as they take a base R W; any other W as it is.
as_base_dense <- function(W) {
    if (is(W, "ddenseMatrix")) as(W, "matrix") else W
}

# Whether two compressed sparse matrices store entries at the same places;
# of S and t(S), whether W's pattern of non-zero entries is symmetric.
same_pattern <- function(A, B) identical(A@p, B@p) && identical(A@i, B@i)

# W as the user holds it, as one of the matrices that the functions take:
# every function that takes a W passes it through here first, and a new
# kind of W is a method of its own. spdep's weights list ("listw") and
# neighbours list ("nb") are plain lists with a class, read here without
# spdep: a listw stands for the matrix of its weights as coded (its style
# kept), an nb for the binary matrix of its links. Weights in parts
# ("weights_parts") are read by the statistics part by part; a function
# that has no such path joins them here into their sparse W, where it fits.
as_weights <- function(W) UseMethod("as_weights")
as_weights.default <- function(W) W
as_weights.weights_parts <- function(W) collect_weights(W)

as_weights.listw <- function(W) {
    if (!is.list(W$neighbours) || !is.list(W$weights) || length(W$weights) != length(W$neighbours)) {
        stopf("'W' is a weights list without a list of neighbours and a list of weights of the same length",
              class = "W")
    }
    ids <- attr(W, "region.id")
    if (is.null(ids)) ids <- attr(W$neighbours, "region.id")
    links <- neighbour_links(W$neighbours)
    weights <- W$weights
    if (!identical(lengths(weights, use.names = FALSE), links$counts)) {
        stopf("'W' is a weights list whose weights do not match its neighbours in number", class = "W")
    }
    values <- unlist(weights, use.names = FALSE)
    if (length(values) && !is.numeric(values)) {
        stopf("'W' is a weights list of weights that are not numbers", class = "W")
    }
    links_matrix(links, as.double(values), ids)
}

as_weights.nb <- function(W) {
    links <- neighbour_links(W)
    links_matrix(links, rep(1, length(links$to)), attr(W, "region.id"))
}

# The sparse W of any W that the functions take: a listw, an nb, or a
# matrix, dense or sparse.
as_weights_matrix <- function(W) as_sparse(as_weights(W))

# ---- neighbour lists ----
# Glossary: the neighbours of point i are nb[[i]], the indices of the
# points it links to, or the single 0 by which spdep marks a point without
# neighbours (an island); `counts` are the numbers of neighbours, 0 for an
# island; `from` and `to` are the two ends of each link, row and column of
# W, in the order of the list.

# The links of a neighbours list, its indices checked: whole numbers from 1
# to the number of points, none twice in a set.
neighbour_links <- function(nb) {
    n <- length(nb)
    counts <- lengths(nb, use.names = FALSE)
    flat <- unlist(nb, use.names = FALSE)
    if (length(flat) && !is.numeric(flat)) stopf("'W' has neighbours that are not point indices", class = "W")
    single <- which(counts == 1L)
    island <- single[flat[cumsum(counts)[single]] %in% 0]
    if (length(island)) {
        flat <- flat[-cumsum(counts)[island]]
        counts[island] <- 0L
    }
    from <- rep.int(seq_len(n), counts)
    if (length(flat) && (anyNA(flat) || min(flat) < 1 || max(flat) > n || any(flat != round(flat)))) {
        stopf("'W' has neighbours that are not indices of its %d points", n, class = "W")
    }
    to <- as.integer(flat)
    if (anyDuplicated((from - 1) * n + to)) stopf("'W' lists a neighbour twice for a point", class = "W")
    list(n = n, counts = counts, from = from, to = to)
}

# The "dgCMatrix" of the links with their weights (zeros no links), the
# region ids, where there are n of them, as the names of rows and columns.
links_matrix <- function(links, values, ids) {
    check_weights_values(values)
    keep <- values != 0
    n <- links$n
    names <- if (length(ids) == n) rep(list(as.character(ids)), 2L)
    sparseMatrix(i = links$from[keep], j = links$to[keep], x = values[keep], dims = c(n, n),
                 dimnames = names)
}
