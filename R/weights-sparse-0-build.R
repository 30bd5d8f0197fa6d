# The weights as a sparse matrix, for any number of points, made by calls of
# the routine on windows of space: build_sparse_weights(), below, is where
# a sparse W starts, and it goes one way. In this process the calls are
# planned (weights-sparse-1-plan.R), run (weights-sparse-2-run.R) and their
# rows assembled into W (weights-sparse-3-assemble.R). Under a future plan
# of several workers, the points are cut into parts of space, each of which
# a worker plans, runs and assembles alone, and this process joins the
# parts' columns (weights-sparse-parts.R, through plan-futures.R).
#
# A call on a window gives the rows of its own points exactly as the call on
# all points would: a weight depends on its pair alone, and a row sum adds
# the even and the odd columns in two sums, each in increasing column order,
# to which non-neighbours add zeros. So each point keeps the parity of its
# column and the order of the points is kept within each parity: a window's
# even points go to the even columns in their order, its odd points to the
# odd ones, and the pad fills the shorter of the two. Only non-empty cells
# are visited, and small windows are joined into one call, so the cost
# follows the points and their links, not the bounding box. Memory follows
# the result: many points are tiled in slabs, the input of the calls is made
# a run at a time, and the kept rows of a batch are reduced to their links at
# once.
#
# Glossary of the weights-sparse-*.R files, in the order the data meets
# them:
#   cell    a box of space a little wider than the threshold, along up to
#           three axes.
#   tile    a block of two cells a side; its points are the own points of
#           its window.
#   window  a tile's block with one ring of cells around it: every neighbour
#           of the tile's points lies in it.
#   slab    the tiles of a range of tile columns along the first axis, tiled
#           apart from the others so that the work holds few points at once.
#   call    one call of the routine, on the points of one window or of
#           several joined ones; the rows of its own points are kept.
#   pad     a point that is nobody's neighbour, filling a call's columns.
#   slot    a column of a call's input: one of its window's points or the
#           pad.
#   batch   consecutive calls whose kept rows hold about batch_entries
#           entries, reduced to their links together.
#   run     consecutive batches whose input is made together, when the run
#           is run.
#   chunk   a share of the stored links, of chunk_links of them.
#   block   consecutive rows of W, mirrored into W by columns together.
#   part    under a future plan, the piece (plan-futures.R) of one worker: a
#           range of tile columns along the first axis, with the points of
#           the column on either side (its ring), which hold the rest of its
#           points' columns of W.
#   columns the columns of W of a part's own points: what its worker
#           writes, as a part of W in parts (parts-0-build.R).
# The sizes are tuning sizes (see tuning_defaults).

# The sparse W of the points (`finite`: the sorted indices of those whose
# coordinates are all finite), as a dgCMatrix with the ids as dimnames.
# Under a future plan of several workers, and where the work is worth
# sharing, each worker makes the columns of W of a part of space and this
# process joins them; otherwise this process plans the calls, checks that
# W can be made of them, runs them and assembles W. Either way W has the
# same bits.
build_sparse_weights <- function(coords, threshold, ids, sphere = FALSE,
                                 finite = which(rowSums(!is.finite(coords)) == 0)) {
    n <- nrow(coords)
    dimnames <- if (is.null(ids)) list(NULL, NULL) else list(ids, ids)
    grid <- cell_grid(coords, threshold, sphere, finite)
    finite <- NULL
    workers <- if (is.null(grid$X)) 1L else plan_workers()
    if (workers > 1L) {
        # The parts in an environment, so that each is let go once sent.
        parts <- list2env(list(pieces = plan_parts(coords, grid, workers)), parent = emptyenv())
        if (length(parts$pieces) > 1L) {
            grid <- NULL
            return(run_parts(parts, threshold, sphere, n, dimnames))
        }
    }
    calls <- grid_calls(grid)
    grid <- NULL
    check_calls(coords, calls, threshold, n)
    store <- run_calls(coords, calls, threshold)
    own <- calls$own
    rm(calls)
    assemble_rows(store, own, n, dimnames)
}

# ---- The size of W -----------------------------------------------------------

# Stops, with an error of class "size", where the calls cannot make W:
# where W would hold more links than a dgCMatrix can (link_limit), or where
# a call's window holds more points than the routine can take, its result
# being at most call_entries entries. The links are counted only where
# their bound (one for each pair of a call's own point and another point
# of its window) is over the limit, by the calls themselves, but never by
# a call too large for the routine: one call on points that its threshold
# spans (an infinite one, or one whose points are too many for a call,
# where the threshold reaches across them all, as when it spans the data
# and no tile can be cut smaller) links every two points at different
# places, whose number needs no call.
check_calls <- function(coords, calls, threshold, n) {
    windows <- diff(calls$window_at)
    largest <- floor(sqrt(tuning("call_entries")))
    big <- any(windows > largest)
    spanned <- length(windows) == 1L && identical(calls$own, calls$window) &&
        (is.infinite(threshold) || (big && threshold >= reach(coords[calls$window, , drop = FALSE])))
    too_large <- function() {
        stopf(paste0("the sparse W of these %d points would need a call of the routine on %d points, more ",
                     "than it can take (%.0f): choose a smaller threshold"), n, max(windows), largest,
              class = "size")
    }
    if (big && !spanned) too_large()
    bound <- sum(as.numeric(diff(calls$own_at)) * (windows - 1))
    limit <- tuning("link_limit")
    if (bound > limit) {
        links <- if (spanned) distinct_pairs(coords[calls$own, , drop = FALSE])
                 else count_links(coords, calls, threshold)
        if (links > limit) stop_links(n, links)
    }
    if (big) too_large()
    invisible()
}

# A distance that no two of the points X are farther apart than, as the
# routine measures them: the diagonal of their box, with a margin for its
# rounding.
reach <- function(X) {
    spans <- vapply(seq_len(ncol(X)), function(a) diff(range(X[, a])), 0)
    sqrt(sum(spans^2)) * (1 + 2^-20)
}

# The ordered pairs of points of X at different places.
distinct_pairs <- function(X) {
    X <- X[do.call(order, unname(as.data.frame(X))), , drop = FALSE]
    m <- nrow(X)
    same <- rowSums(X[-1L, , drop = FALSE] != X[-m, , drop = FALSE]) == 0
    places <- diff(c(0L, which(c(!same, TRUE))))
    as.numeric(m)^2 - sum(as.numeric(places)^2)
}
