# The R face of the weights. rcpp_spatial_weights() hands both arguments
# unchanged to the registered routine, which converts and checks them itself,
# so the errors a user sees are those of the compiled code (see
# ?rcpp_spatial_weights). spatial_weights() meets users' data where it lives:
# as_points() (points.R) reads them into a coordinate matrix, point ids and
# the function that makes a plain threshold in the coordinates' units, and
# build_weights() makes W of them. With a group per point (several tissue
# sections, regions or years at once) W is block-diagonal: each group's W
# is made alone, as the routine makes it of those points, and the blocks
# are put in place in the user's order of the points.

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

# Warns when a finite threshold reaches across all of at least ten points
# (at least the diagonal of the box that holds them), so that every point
# is a neighbour of every other: most often a threshold in other units than
# the coordinates' (a few points all near each other are common enough).
# Coordinates read without a coordinate reference system that look like
# longitude and latitude (two axes within [-180, 360] x [-90, 90]) and a
# threshold twice their extent or more most often mean metres or
# kilometres meant on degrees, which is said instead.
warn_reach <- function(points, plain, described) {
    coords <- points$coords
    placed <- rowSums(!is.finite(coords)) == 0
    if (!is.finite(plain) || sum(placed) < 10L || ncol(coords) == 0L) return(invisible())
    low <- apply(coords[placed, , drop = FALSE], 2L, min)
    high <- apply(coords[placed, , drop = FALSE], 2L, max)
    extent <- sqrt(sum((high - low)^2))
    if (!(extent > 0 && plain >= extent)) return(invisible())
    degrees <- !points$sphere && is.null(points$unit) && ncol(coords) == 2L &&
        low[1] >= -180 && high[1] <= 360 && low[2] >= -90 && high[2] <= 90
    if (degrees && plain >= 2 * extent) {
        warnf(paste0("the coordinates of '%s' look like longitude and latitude, and the threshold of %s is ",
                     "far larger than their extent (%.4g): plain coordinates are measured in their own units, ",
                     "degrees here; for distances along the Earth give an sf object with a geographic CRS, ",
                     "such as sf::st_as_sf(%s, coords = 1:2, crs = 4326)"),
              points$name, described, extent, points$name)
    } else {
        warnf(paste0("the threshold of %s reaches across all the points of '%s' (the diagonal of their extent ",
                     "is %.4g): every point is a neighbour of every other; is it in the coordinates' units?"),
              described, points$name, extent)
    }
}

# The size of a number of bytes, for a message.
bytes_text <- function(bytes) {
    if (bytes >= 1e9) sprintf("%.1f GB", bytes / 1e9)
    else if (bytes >= 1e6) sprintf("%.0f MB", bytes / 1e6)
    else sprintf("%.0f kB", bytes / 1e3)
}

# What the session has been told once already.
told <- new.env(parent = emptyenv())

# Tells once a session, when a dense W takes more than
# tuning("dense_note_bytes") and the sparse one would take a tenth of that
# or less, that sparse = TRUE gives the same weights in that much. The
# links are estimated from up to 64 columns spread over W, a copy of 64
# columns' size.
note_sparse <- function(W) {
    n <- ncol(W)
    dense <- 8 * as.numeric(n)^2
    if (dense <= tuning("dense_note_bytes") || isTRUE(told$sparse)) return(invisible(W))
    columns <- unique(round(seq(1, n, length.out = min(n, 64L))))
    per_point <- sum(W[, columns] != 0, na.rm = TRUE) / length(columns)
    sparse <- 12 * per_point * n + 4 * (n + 1)
    if (sparse <= dense / 10) {
        told$sparse <- TRUE
        messagef(paste0("the dense W of %d points takes %s; with about %.3g neighbours a point the sparse one ",
                        "would take about %s: sparse = TRUE gives the same weights (said once a session)"),
                 n, bytes_text(dense), per_point, bytes_text(sparse))
    }
    invisible(W)
}

# W of read points (see as_points()), dense or sparse. The threshold is
# checked first, then `sparse`, then the groups, then the size of a dense
# W; `reach` says whether to warn of a threshold that links every pair
# (spatial_weights() does, the correlogram, whose largest threshold may
# well, does not). The dense W is the routine's, with the ids as both
# dimnames: set on the value of .Call itself, they do not make R copy W.
# With sparse = TRUE the same W comes as a "dgCMatrix", from calls of the
# routine on windows of space (weights-sparse-*.R), told which points have
# finite coordinates. With `group` (a value per point, see check_group())
# each group's W is made of its points alone and W holds them as blocks;
# the warnings are those of all the points, given once.
build_weights <- function(points, threshold, sparse, reach = FALSE, group = NULL) {
    plain <- points$threshold(threshold)
    check_flag(sparse, "sparse")
    coords <- points$coords
    if (!is.null(group)) group <- check_group(group, nrow(coords), points$ids, points$name)
    if (!sparse) check_dense_size(nrow(coords))
    unplaced <- unplaced_points(coords, "they have no neighbours; drop them before computing the weights and testing")
    described <- threshold_text(threshold, points$unit_text)
    if (reach) warn_reach(points, plain, described)
    if (!is.null(group)) {
        members <- split(seq_len(nrow(coords)), group)
        W <- if (sparse) grouped_sparse(points, plain, members, unplaced)
             else grouped_dense(coords, plain, members)
        warn_no_neighbours(W, described)
        if (!sparse) {
            note_sparse(W)
            if (!is.null(points$ids)) dimnames(W) <- list(points$ids, points$ids)
        }
        return(W)
    }
    if (sparse) {
        # The finite points go down as an argument alone, so that they are
        # dropped once the calls are planned.
        W <- build_sparse_weights(coords, plain, points$ids, points$sphere, which(!unplaced))
        return(warn_no_neighbours(W, described))
    }
    W <- .Call(`_quorvex_rcpp_spatial_weights`, coords, plain)
    warn_no_neighbours(W, described)
    note_sparse(W)
    if (!is.null(points$ids)) dimnames(W) <- list(points$ids, points$ids)
    W
}

# ---- W of groups of points -----------------------------------------------

# `members`: the indices of each group's points, in increasing order. A
# group's W depends only on its own points, so the routine's W of them is
# their block of W, to the bit.

# The dense W: zeros, with each group's block in place.
grouped_dense <- function(coords, plain, members) {
    n <- nrow(coords)
    W <- matrix(0, n, n)
    for (m in members) W[m, m] <- .Call(`_quorvex_rcpp_spatial_weights`, coords[m, , drop = FALSE], plain)
    W
}

# The sparse W, from the groups' sparse W: as each group's points keep
# their order in W, a column of a group's W is a column of W with its rows
# renumbered in the same order, so its entries are copied, in one pass,
# straight to where that column starts in W, without a dense matrix or a
# sort.
grouped_sparse <- function(points, plain, members, unplaced) {
    coords <- points$coords
    n <- nrow(coords)
    blocks <- lapply(members, function(m) {
        build_sparse_weights(coords[m, , drop = FALSE], plain, NULL, points$sphere, which(!unplaced[m]))
    })
    counts <- integer(n)
    for (g in seq_along(members)) counts[members[[g]]] <- diff(blocks[[g]]@p)
    if (sum(as.numeric(counts)) > tuning("link_limit")) stop_links(n, sum(as.numeric(counts)))
    p <- c(0L, cumsum(counts))
    i <- integer(p[n + 1L])
    x <- numeric(p[n + 1L])
    for (g in seq_along(members)) {
        m <- members[[g]]
        B <- blocks[[g]]
        blocks[g] <- list(NULL)
        if (length(B@x) == 0L) next
        column <- rep.int(seq_along(m), diff(B@p))
        at <- p[m[column]] + seq_along(B@x) - B@p[column]
        i[at] <- m[B@i + 1L] - 1L
        x[at] <- B@x
    }
    dimnames <- if (is.null(points$ids)) list(NULL, NULL) else list(points$ids, points$ids)
    methods::new("dgCMatrix", i = i, p = p, x = x, Dim = c(n, n), Dimnames = dimnames)
}

# ---- One method per kind of input ---------------------------------------

# Each reads the points (points.R) and builds their W; a method of its own
# keeps the kinds of input that spatial_weights() takes in its usage. Only
# a data frame takes `coords`; `group` may name a column of a data frame or
# an sf layer, which is then no coordinate. With `parts` W is built as
# files in a folder (parts-0-build.R), and what comes back is their
# manifest.
spatial_weights <- function(x, threshold, sparse = FALSE, coords = NULL, group = NULL, parts = NULL,
                            resume = FALSE, overwrite = FALSE) {
    UseMethod("spatial_weights")
}

spatial_weights.default <- function(x, threshold, sparse = FALSE, coords = NULL, group = NULL, parts = NULL,
                                    resume = FALSE, overwrite = FALSE) {
    taken <- group_column(x, group, coords)
    if (!is.null(parts) && !isFALSE(parts)) {
        if (!is.null(taken$group)) stopf("'parts' and 'group' cannot be given together")
        if (!isFALSE(sparse)) stopf("'parts' and 'sparse' cannot be given together: weights in parts are sparse")
        return(build_parts(as_points(taken$x, coords = coords), threshold, parts, resume, overwrite))
    }
    build_weights(as_points(taken$x, coords = coords), threshold, sparse, reach = TRUE, group = taken$group)
}
spatial_weights.numeric <- spatial_weights.default
spatial_weights.matrix <- spatial_weights.default
spatial_weights.array <- spatial_weights.default
spatial_weights.data.frame <- spatial_weights.default
spatial_weights.sf <- spatial_weights.default
spatial_weights.sfc <- spatial_weights.default
