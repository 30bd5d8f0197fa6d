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
    width <- max(1L, as.integer(2^21 %/% n))
    blocks <- lapply(seq.int(1L, n, by = width), function(first) {
        dense_to_sparse(W[, first:min(first + width - 1L, n), drop = FALSE])
    })
    counts <- unlist(lapply(blocks, function(B) diff(B@p)))
    if (sum(as.numeric(counts)) > .Machine$integer.max) {
        stop("'W' has more non-zero entries than a sparse matrix can hold (2^31 - 1)", call. = FALSE)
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
# many entries for a sparse matrix, by blocks of columns of at most 2^21
# entries (16 MB), so that beyond the copy itself only one block's worth of
# memory is taken. A zero weight is no link: zero entries are left out, those
# that a sparse W stores included (dropped once the values are checked, when
# the smallest is zero).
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
# kind of W is a method of its own.
as_weights <- function(W) UseMethod("as_weights")
as_weights.default <- function(W) W
