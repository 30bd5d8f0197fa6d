# Weights matrices as compressed sparse columns (Matrix's "dgCMatrix"), the
# form that the weights lists and the sparse path of the tests work from.
# Any square numeric matrix of weights is accepted, dense or of the Matrix
# package; the checks and their messages are shared by every function that
# takes a W.

# Stops unless W is a square numeric matrix: a base R one, or one of the
# Matrix package that holds doubles (dense or sparse).
check_weights_shape <- function(W) {
    dense <- is.matrix(W) && is.numeric(W)
    if (!(dense || is(W, "dMatrix")) || nrow(W) != ncol(W)) {
        stop("'W' must be a square numeric matrix", call. = FALSE)
    }
    invisible(W)
}

# Stops unless the stored values of W are finite and non-negative.
check_weights_values <- function(values) {
    if (!all(is.finite(values))) stop("'W' has NA, NaN or infinite entries", call. = FALSE)
    if (any(values < 0)) stop("'W' has negative entries", call. = FALSE)
    invisible(values)
}

# The compressed sparse copy of a square W, general (both triangles
# stored), double, with W's dimnames, its values checked. Zero entries are
# left out of a dense W; the entries that a sparse W stores are kept as they
# are, zeros included.
sparse_weights <- function(W) {
    check_weights_shape(W)
    S <- if (is.matrix(W)) dense_to_sparse(W) else sparse_general(W)
    check_weights_values(S@x)
    S
}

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
