# The spatial lag W x of a variable, or of each column of a matrix: the
# weighted sum of each point's neighbours' values, with W's weights as they
# are (a row-standardised W, as spatial_weights() gives, makes it their
# weighted mean). Matrix's product of a sparse W with a vector is a
# one-column dense Matrix; users want what they gave back: a vector for a
# vector, a matrix for a matrix, the points' names kept. The product is
# taken on W's compressed sparse copy whatever W's kind, so that only
# neighbours count: a missing value reaches the lags of the points it is a
# neighbour of, not (through 0 times NA) every lag, as a dense product would.

spatial_lag <- function(W, x) {
    S <- if (inherits(W, "weights_parts")) parts_stand_in(W) else as_sparse(as_weights(W))
    n <- nrow(S)
    vector <- is.null(dim(x))
    if (is.data.frame(x)) x <- as.matrix(x)
    if (!(is.numeric(x) || is.logical(x)) || (!vector && length(dim(x)) != 2L)) {
        stopf("'x' must be a numeric vector or matrix", class = "x")
    }
    size <- if (vector) length(x) else nrow(x)
    if (size != n) {
        stopf("'x' has %d %s but 'W' has %d rows", size, if (vector) "values" else "rows", n, class = "x")
    }
    check_point_names(if (vector) names(x) else rownames(x), S, "x", if (vector) "x[%s]" else "x[%s, ]")
    X <- if (vector) as.double(x) else {
        storage.mode(x) <- "double"
        x
    }
    lag <- if (inherits(W, "weights_parts")) parts_lag(W, X) else as(S %*% X, "matrix")
    ids <- rownames(S)
    if (vector) {
        lag <- as.vector(lag)
        names(lag) <- if (is.null(ids)) names(x) else ids
        return(lag)
    }
    dimnames(lag) <- list(if (is.null(ids)) rownames(x) else ids, colnames(x))
    lag
}
