# W as every function that takes one reads it: the user's W taken as one of
# the matrices that the tests work from, its shape, entries and row sums
# checked with the messages of checks.R, and its rows standardised. The
# global tests, the local ones, the pairs of bivariate_moran() and the Moran
# scatterplot all start here, so that a W is refused by all of them or by
# none, with the same message.
#
# Glossary:
# - taken W: W through as_weights() (a kind of W a method of its own), a
#   dense matrix of the Matrix package as the base R matrix it stands for,
#   its shape checked;
# - W*: W with each row that has neighbours divided by its sum;
# - rows: what standardise_rows() gives, the points with neighbours
#   (`linked`), the reciprocals `d` of their row sums (0 elsewhere) and
#   their number `m`;
# - path: the dense one works on W itself, by matrix products; the sparse
#   one on its compressed sparse copy.

# The user's W, taken.
weights_matrix <- function(W) check_weights_shape(as_base_dense(as_weights(W)))

# From the row sums r of W: the points with neighbours and the reciprocals
# of their row sums, checked; `needed` points with neighbours at least, for
# what `what` names.
standardise_rows <- function(r, needed, what) {
    linked <- r > 0
    d <- ifelse(linked, 1 / r, 0)
    if (any(linked & !is.finite(d))) {
        stopf("a row sum of 'W' is too small to invert: rescale 'W'", class = "W")
    }
    m <- sum(linked)
    if (m < needed) {
        stopf("%s needs at least %s with neighbours; 'W' has %d", what,
              if (needed == 1L) "one point" else paste(needed, "points"), m, class = "W")
    }
    list(linked = linked, d = d, m = m)
}

# The prologue of every function that takes a W: W taken, then checked and
# its rows standardised, `needed` points with neighbours at least for what
# `what` names. A list of the rows (standardise_rows()), `r` the row sums,
# `dense` the path and `W` the matrix the function works from.
#
# `copy` gives the compressed sparse copy of the taken W, its entries
# checked (as_sparse()), or NULL for the dense path: W's entries are then
# checked in W itself, its infinite ones found through their row sums, and
# the row sums come from one product of W with [1 Z], whose product W Z
# comes back as `WZ`. With `scale` the sparse copy is W*, its rows divided
# by their sums; otherwise it is W as it is, whose products the caller
# multiplies by d.
prepare_weights <- function(W, needed, what, copy = as_sparse, scale = FALSE, Z = NULL) {
    W <- weights_matrix(W)
    if (nrow(W) == 0L) standardise_rows(numeric(0), needed, what)
    S <- copy(W)
    dense <- is.null(S)
    WZ <- NULL
    if (dense) {
        check_weights_values(W, infinite = FALSE)
        # Each matrix product of the caller would convert an integer W to a
        # double copy of its own; one copy serves them all.
        if (is.integer(W)) storage.mode(W) <- "double"
        rz <- W %*% cbind(1, Z)
        r <- rz[, 1L]
        WZ <- rz[, -1L, drop = FALSE]
        rm(rz)
        check_row_sums(r, W)
    } else {
        # The copy alone, so that it is freed once its rows are scaled.
        W <- S
        rm(S)
        r <- check_row_sums(rowSums(W))
    }
    rows <- standardise_rows(r, needed, what)
    if (scale && !dense) W <- Diagonal(x = rows$d) %*% W
    c(rows, list(r = r, dense = dense, W = W, WZ = WZ))
}
