# The R face of the weights. rcpp_spatial_weights() hands both arguments
# unchanged to the registered routine, which converts and checks them itself,
# so the errors a user sees are those of the compiled code (see
# ?rcpp_spatial_weights). spatial_weights() meets users' data where it lives:
# as_points() (points.R) reads them into a coordinate matrix, point ids and
# the function that makes a plain threshold in the coordinates' units, and
# build_weights() makes W of them.

rcpp_spatial_weights <- function(coords, threshold) {
    .Call(`_quorvex_rcpp_spatial_weights`, coords, threshold)
}

# ---- W of the coordinates -----------------------------------------------

# Warns when W, dense or sparse, has no link although it has two points or
# more: most often a threshold in other units than the coordinates'. Of a
# dense W the first columns, about 2^16 entries (512 kB), are read first,
# where a W with links seldom fails to show one, and only then the largest
# entry of all, which takes a pass over W without a temporary. A NaN entry
# is a link too: the weight of two points so close that it overflows. A
# sparse W stores its links alone.
warn_no_neighbours <- function(W, described) {
    n <- ncol(W)
    if (n < 2L) return(invisible(W))
    any_link <- function(v) anyNA(v) || max(v) > 0
    linked <- if (is.matrix(W)) {
        any_link(W[, seq_len(min(n, max(1L, 2^16 %/% n)))]) || any_link(W)
    } else {
        length(W@x) > 0L
    }
    if (!linked) {
        warnf("no point has a neighbour within the threshold of %s: every weight is zero", described,
              class = "neighbours")
    }
    invisible(W)
}

# The most entries that a dense W can hold: the routine sizes its matrix
# with Armadillo's 32-bit words (at most 2^32 - 1 entries, so 65535 points),
# which is also well below the longest vector of R (2^52 - 1).
dense_entries <- 2^32 - 1

# Stops, before anything is allocated, when the dense W of n points could
# not be made.
check_dense_size <- function(n) {
    entries <- as.numeric(n)^2
    if (entries > dense_entries) {
        stopf(paste0("the dense W of %d points would need 8 n^2 = %.4g bytes (%.1f GB) and would hold ",
                     "n^2 = %.4g entries, more than the 2^32 - 1 that a dense W can hold (65535 points): ",
                     "use sparse = TRUE"), n, 8 * entries, 8 * entries / 1e9, entries, class = "size")
    }
    invisible(n)
}

# W of read points (see as_points()), dense or sparse. The threshold is
# checked first, then `sparse`, then the size of a dense W. The dense W is
# the routine's, with the ids as both dimnames: set on the value of .Call
# itself, they do not make R copy W. With sparse = TRUE the same W comes as
# a "dgCMatrix", from calls of the routine on windows of space
# (weights-sparse-*.R), told which points have finite coordinates.
build_weights <- function(points, threshold, sparse) {
    plain <- points$threshold(threshold)
    check_flag(sparse, "sparse")
    coords <- points$coords
    if (!sparse) check_dense_size(nrow(coords))
    unplaced <- unplaced_points(coords, "they have no neighbours; drop them before computing the weights and testing")
    described <- threshold_text(threshold, points$unit_text)
    if (sparse) {
        # The finite points go down as an argument alone, so that they are
        # dropped once the calls are planned.
        W <- build_sparse_weights(coords, plain, points$ids, points$sphere, which(!unplaced))
        return(warn_no_neighbours(W, described))
    }
    W <- .Call(`_quorvex_rcpp_spatial_weights`, coords, plain)
    warn_no_neighbours(W, described)
    if (!is.null(points$ids)) dimnames(W) <- list(points$ids, points$ids)
    W
}

# ---- One method per kind of input ---------------------------------------

# Each reads the points (points.R) and builds their W; a method of its own
# keeps the kinds of input that spatial_weights() takes in its usage.
spatial_weights <- function(x, threshold, sparse = FALSE) UseMethod("spatial_weights")

spatial_weights.default <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.numeric <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.matrix <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.array <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.data.frame <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.sf <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
spatial_weights.sfc <- function(x, threshold, sparse = FALSE) build_weights(as_points(x), threshold, sparse)
