# Planning the calls of the sparse W (the nouns are those of the glossary
# in weights-sparse-0-build.R): the grid of cells that the points are tiled
# on, the tiles and their windows, cut where they are too large and joined
# where they are small, as flat calls. A worker of a future plan plans the
# calls of its part with the same functions (weights-sparse-parts.R).

# The point that pads the windows: beyond all points along the first axis by
# at least twice the threshold, as the routine subtracts, so that it is
# nobody's neighbour, and at a finite squared distance from each, so that the
# routine takes its pairs by its fast path, as it cannot those of a point
# with a missing coordinate. It is placed from the smallest and the largest
# coordinate of all, read in place (there are calls, so some are finite).
# NULL (pad with a missing point) where no such point can be had: an
# infinite threshold or coordinate, or coordinates so large or spread so far
# that the difference rounds away or its square overflows.
far_point <- function(coords, threshold) {
    if (!is.finite(threshold)) return(NULL)
    lo <- min(coords, na.rm = TRUE)
    hi <- max(coords, na.rm = TRUE)
    pad <- rep(hi, ncol(coords))
    pad[1L] <- hi + 4 * threshold
    if (!(pad[1L] - hi >= 2 * threshold) || !is.finite(sum((pad - lo)^2))) return(NULL)
    pad
}

# Points on the sphere that lie within 45 degrees of their mean direction
# are tiled in the plane square to it, on their projections onto it: a
# projection brings no two points farther apart, and the windows of a cap
# keep nearly the points of the tiles of a plane (at 45 degrees from the
# centre a square of the plane holds 1.4 times the points). Wider spreads
# are tiled in space (NULL). The slack covers the rounding of the products.
cap_plane <- function(coords, finite = which(!unplaced_rows(coords))) {
    P <- coords[finite, , drop = FALSE]
    centre <- colSums(P)
    if (nrow(P) < 2L || sum(centre^2) == 0) return(NULL)
    centre <- centre / sqrt(sum(centre^2))
    if (min(P %*% centre) < cos(pi / 4) * earth_radius) return(NULL)
    # Two unit vectors square to the centre and to each other.
    helper <- diag(3)[, which.min(abs(centre))]
    first <- helper - sum(helper * centre) * centre
    first <- first / sqrt(sum(first^2))
    second <- c(centre[2] * first[3] - centre[3] * first[2],
                centre[3] * first[1] - centre[1] * first[3],
                centre[1] * first[2] - centre[2] * first[1])
    list(coords = coords %*% cbind(first, second), slack = 64 * .Machine$double.eps * earth_radius)
}

# The slabs of points at the given positions in cells, of about `limit`
# points each: for each, its points (rows of `at`, NULL for all) and the
# range of its tile columns (NULL for all). A slab's points are those of its
# columns and of the column on either side, which hold the rest of its
# windows.
tile_slabs <- function(at, limit = tuning("slab_points")) {
    if (nrow(at) <= limit) return(list(list(points = NULL, columns = NULL)))
    column <- floor(at[, 1L]) %/% 2
    per_column <- tabulate(column + 1, max(column) + 1)
    slab <- cumsum(per_column) %/% limit
    ends <- c(which(diff(slab) != 0), length(per_column)) - 1
    starts <- c(0, ends[-length(ends)] + 1)
    Map(function(first, last) {
        list(points = which(column >= first - 1 & column <= last + 1), columns = c(first, last))
    }, starts, ends)
}

# ---- Flat calls ---------------------------------------------------------
# Calls are kept flat: two vectors of point indices, each call's points after
# the other's, with the offsets at which they start (and one past the end):
# `window` (the sorted indices of the points a call is made on) and `own`
# (its own points, sorted, a subset of the window), with `window_at` and
# `own_at`, and the calls' `pad` (NULL for a missing point). Tiles are kept
# the same way before they are joined into calls.

# Lists of windows and own points as flat calls.
flat_calls <- function(window, own) {
    list(window = as.integer(unlist(window, use.names = FALSE)),
         window_at = c(0L, cumsum(lengths(window))),
         own = as.integer(unlist(own, use.names = FALSE)),
         own_at = c(0L, cumsum(lengths(own))))
}

# The points of calls i..last of flat calls, from their `field` ("window" or
# "own").
call_slice <- function(calls, field, i, last = i) {
    at <- calls[[paste0(field, "_at")]]
    calls[[field]][seq.int(at[i] + 1L, length.out = at[last + 1L] - at[i])]
}

# Flat calls one after the other.
bind_calls <- function(slabs) {
    if (length(slabs) == 1L) return(slabs[[1L]])
    field <- function(name) unlist(lapply(slabs, `[[`, name), use.names = FALSE)
    at <- function(name) c(0L, cumsum(unlist(lapply(slabs, function(s) diff(s[[name]])), use.names = FALSE)))
    list(window = field("window"), window_at = at("window_at"), own = field("own"), own_at = at("own_at"))
}

# Calls first..last of flat calls, as flat calls.
call_range <- function(calls, first, last) {
    offsets <- function(field) calls[[field]][first:(last + 1L)] - calls[[field]][first]
    list(window = call_slice(calls, "window", first, last), window_at = offsets("window_at"),
         own = call_slice(calls, "own", first, last), own_at = offsets("own_at"), pad = calls$pad)
}

# ---- Tiles and their windows --------------------------------------------

# The tiles of points at the given positions in cells (a row a point), with
# their windows, as flat calls of indices into the rows of `at`; only the
# tiles of the given range of tile columns along the first axis, if any. A
# window keeps the points of its cells within one cell's width of the tile's
# box: a tile's point is inside the box, so its neighbours are.
tile_windows <- function(at, sizes, columns = NULL) {
    cells <- floor(at)
    d <- ncol(cells)
    stride <- cumprod(c(1, sizes[-d]))
    key <- drop(cells %*% stride)
    order_points <- order(key)
    sorted <- key[order_points]
    first <- which(c(TRUE, sorted[-1L] != sorted[-length(sorted)]))
    cell_keys <- sorted[first]
    cell_counts <- diff(c(first, length(sorted) + 1L))
    # A tile's corner cell (2 t along each axis, t its tile number) and the
    # 4^d cells of its window, from one cell before the corner.
    corner <- 2 * (cells[order_points[first], , drop = FALSE] %/% 2)
    tile_key <- unique(drop(corner %*% stride))
    tile_corner <- corner[match(tile_key, drop(corner %*% stride)), , drop = FALSE]
    if (!is.null(columns)) {
        keep <- tile_corner[, 1L] >= 2 * columns[1L] & tile_corner[, 1L] <= 2 * columns[2L]
        tile_key <- tile_key[keep]
        tile_corner <- tile_corner[keep, , drop = FALSE]
    }
    offsets <- as.matrix(expand.grid(rep(list(-1:2), d)))
    inner <- rowSums(offsets >= 0 & offsets <= 1) == d
    cell <- match(outer(drop(offsets %*% stride), tile_key, `+`), cell_keys)
    dim(cell) <- c(nrow(offsets), length(tile_key))
    # Of a window's cells, those beside the tile along one axis are all
    # within a cell's width of it; those at its corners only in part.
    corner_cell <- rowSums(offsets < 0 | offsets > 1) >= 2
    # The points of the given cells of each tile (near its box only, for a
    # window), sorted within the tile.
    points_of <- function(cell, near) {
        present <- !is.na(cell)
        tile <- col(cell)[present]
        check <- if (near) corner_cell[row(cell)[present]]
        cell <- cell[present]
        points <- order_points[sequence(cell_counts[cell], from = first[cell])]
        tile <- rep.int(tile, cell_counts[cell])
        if (near) {
            check <- which(rep.int(check, cell_counts[cell]))
            gap <- 0
            for (a in seq_len(d)) {
                low <- tile_corner[tile[check], a]
                u <- at[points[check], a]
                gap <- gap + pmax(low - u, u - (low + 2), 0)^2
            }
            far <- check[gap > 1]
            if (length(far)) {
                points <- points[-far]
                tile <- tile[-far]
            }
        }
        o <- order(tile, points)
        list(points = points[o], at = c(0L, cumsum(tabulate(tile, length(tile_key)))))
    }
    window <- points_of(cell, TRUE)
    own <- points_of(cell[inner, , drop = FALSE], FALSE)
    list(window = window$points, window_at = window$at, own = own$points, own_at = own$at)
}

# A tile whose window is too large for one call, cut in two along the axis
# on which its own points spread most, again and again: each part keeps the
# points of the window within a cell's width of its own points' box.
split_tile <- function(coords, own, window, axes, width, limit) {
    if (length(window) <= limit || length(own) < 2L) {
        return(list(window = list(window), own = list(own)))
    }
    box <- coords[own, axes, drop = FALSE]
    a <- which.max(apply(box, 2L, function(v) diff(range(v))))
    half <- box[, a] <= stats::median(box[, a])
    if (all(half)) half <- seq_along(own) <= length(own) %/% 2L
    around <- coords[window, axes, drop = FALSE]
    parts <- lapply(list(own[half], own[!half]), function(part) {
        lo <- apply(coords[part, axes, drop = FALSE], 2L, min) - width
        hi <- apply(coords[part, axes, drop = FALSE], 2L, max) + width
        inside <- rowSums(around >= rep(lo, each = nrow(around)) &
                          around <= rep(hi, each = nrow(around))) == length(axes)
        split_tile(coords, part, window[inside], axes, width, limit)
    })
    list(window = c(parts[[1]]$window, parts[[2]]$window), own = c(parts[[1]]$own, parts[[2]]$own))
}

# The tiles whose windows are too large for one call, each cut into parts.
split_big_tiles <- function(coords, tiles, big, axes, width, limit) {
    parts <- lapply(big, function(t) {
        split_tile(coords, call_slice(tiles, "own", t), call_slice(tiles, "window", t), axes, width, limit)
    })
    keep <- setdiff(seq_len(length(tiles$window_at) - 1L), big)
    kept <- function(field) lapply(keep, function(t) call_slice(tiles, field, t))
    flat_calls(c(kept("window"), unlist(lapply(parts, `[[`, "window"), recursive = FALSE)),
               c(kept("own"), unlist(lapply(parts, `[[`, "own"), recursive = FALSE)))
}

# Consecutive windows (neighbours in space, as the tiles are in the order of
# their keys) joined into calls while they hold about call_points points
# together: a call costs a fixed time besides its entries, which small
# windows would not outweigh. The points of a joined window are sorted, each
# once.
join_windows <- function(tiles) {
    sizes <- diff(tiles$window_at)
    group <- cumsum(sizes) %/% tuning("call_points")
    if (!anyDuplicated(group)) return(tiles)
    call <- cumsum(c(TRUE, group[-1L] != group[-length(group)]))
    count <- call[length(call)]
    # The points stay grouped by call; only the calls of several tiles are
    # sorted anew, and only they can hold a point twice.
    several <- tabulate(call, count) > 1L
    last_tile <- c(call[-1L] != call[-length(call)], TRUE)
    joined <- function(points, at) {
        of <- rep.int(call, diff(at))
        mixed <- which(several[of])
        mixed_of <- of[mixed]
        points[mixed] <- points[mixed][order(mixed_of, points[mixed])]
        twice <- mixed[-1L][points[mixed[-1L]] == points[mixed[-length(mixed)]] &
                            mixed_of[-1L] == mixed_of[-length(mixed)]]
        sizes <- diff(c(0L, at[-1L][last_tile])) - tabulate(of[twice], count)
        list(points = if (length(twice)) points[-twice] else points, at = c(0L, cumsum(sizes)))
    }
    window <- joined(tiles$window, tiles$window_at)
    own <- joined(tiles$own, tiles$own_at)
    list(window = window$points, window_at = window$at, own = own$points, own_at = own$at)
}

# Tiles (as flat calls of rows of `at`) whose own points are only those
# flagged in `rows`, the tiles left with none dropped.
keep_own <- function(tiles, rows) {
    count <- length(tiles$own_at) - 1L
    kept <- rows[tiles$own]
    per_tile <- tabulate(rep.int(seq_len(count), diff(tiles$own_at))[kept], count)
    used <- per_tile > 0L
    sizes <- diff(tiles$window_at)
    list(window = tiles$window[rep.int(used, sizes)], window_at = c(0L, cumsum(sizes[used])),
         own = tiles$own[kept], own_at = c(0L, cumsum(per_tile[used])))
}

# ---- The plan -----------------------------------------------------------

# The positions in cells of the points X (rows of the tiling's coordinates)
# along the grid's axes, or the first few of them, from 2: a point is in
# cell floor() of its own. A worker finds the same cells from the same
# grid, as the arithmetic is the same.
cell_positions <- function(X, grid, axes = length(grid$axes)) {
    at <- vapply(seq_len(axes), function(a) (X[, grid$axes[a]] - grid$lows[a]) / grid$width + 2,
                 numeric(nrow(X)))
    dim(at) <- c(nrow(X), axes)
    at
}

# The grid of cells that the points are tiled on: the finite points
# (`points`, their sorted indices, and `X`, their rows of `tiling`, the
# coordinates that the tiles are cut on), the axes, sizes, lows and width of
# the cells, and the calls' pad. Where no tiling is needed, the calls
# themselves instead (`calls`): none when no pair can be linked, one on all
# finite points when every pair can be. Every point with finite coordinates
# (`finite`) is the own point of exactly one call.
cell_grid <- function(coords, threshold, sphere = FALSE,
                      finite = which(!unplaced_rows(coords))) {
    if (ncol(coords) == 0L || !isTRUE(threshold > 0)) finite <- integer(0)
    if (length(finite) < 2L) return(list(calls = flat_calls(list(), list())))
    pad <- far_point(coords, threshold)
    one_call <- list(calls = c(flat_calls(list(finite), list(finite)), list(pad = pad)))
    if (is.infinite(threshold)) return(one_call)
    guide <- if (sphere) cap_plane(coords, finite)
    # The tiles are cut on the coordinates or on a guide to them: any
    # coordinates of the points under which no two points are farther
    # apart, up to `slack`, than under their own.
    tiling <- if (is.null(guide)) coords else guide$coords
    slack <- if (is.null(guide)) 0 else guide$slack
    k <- ncol(tiling)
    X <- if (length(finite) < nrow(tiling)) tiling[finite, , drop = FALSE] else tiling
    # A little wider than the threshold, so that a pair within it is never
    # more than one cell apart along any axis, whatever the rounding; and
    # at most 2^30 cells along an axis, so that the rounding of a point's
    # cell number stays far below that margin.
    extent <- column_extent(X, finite_only = FALSE)
    lows <- extent$low
    spans <- extent$high - lows
    width <- max(threshold * (1 + 2^-20) + slack, spans / 2^30)
    spans <- spans / width
    axes <- order(spans, decreasing = TRUE)[seq_len(min(3L, k))]
    axes <- axes[spans[axes] >= 4]
    # Cell numbers from 2, with room for the ring around them; the key of a
    # cell must stay an exact integer.
    sizes <- floor(spans[axes]) + 6
    while (length(axes) && prod(sizes) > 2^52) {
        axes <- axes[-length(axes)]
        sizes <- sizes[-length(sizes)]
    }
    if (length(axes) == 0L) return(one_call)
    grid <- list(axes = axes, sizes = sizes, lows = lows[axes], width = width, pad = pad)
    c(grid, list(points = finite, X = X, tiling = tiling, guided = !is.null(guide)))
}

# The calls of the tiles of points at the given positions in cells (rows of
# `at`, the points at rows `points` of `tiling`), as flat calls of those
# points; where `rows` is given (a flag for each row of `at`), only those
# points are own points of the calls, and tiles left with none are dropped.
tile_calls <- function(at, points, tiling, grid, rows = NULL) {
    largest <- tuning("window_points")
    bind_calls(lapply(tile_slabs(at), function(slab) {
        if (is.null(slab$points)) {
            tiles <- tile_windows(at, grid$sizes, slab$columns)
            if (!is.null(rows)) tiles <- keep_own(tiles, rows)
        } else {
            tiles <- tile_windows(at[slab$points, , drop = FALSE], grid$sizes, slab$columns)
            if (!is.null(rows)) tiles <- keep_own(tiles, rows[slab$points])
            points <- points[slab$points]
        }
        tiles$window <- points[tiles$window]
        tiles$own <- points[tiles$own]
        big <- which(diff(tiles$window_at) > largest)
        if (length(big)) tiles <- split_big_tiles(tiling, tiles, big, grid$axes, grid$width, largest)
        join_windows(tiles)
    }))
}

# The calls, as flat calls with their pad, of the points of a grid or those
# it holds already.
grid_calls <- function(grid) {
    if (is.null(grid$X)) return(grid$calls)
    c(tile_calls(cell_positions(grid$X, grid), grid$points, grid$tiling, grid), list(pad = grid$pad))
}
