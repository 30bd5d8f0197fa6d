# The weights as a sparse matrix, for any number of points, made by calls of
# the routine on tiles. Space is cut into cells a little wider than the
# threshold along up to three axes; a tile is a block of two cells a side,
# and its window that block with one ring of cells around it, so that every
# neighbour of a tile's point lies in the tile's window. A call on a window
# gives the tile's rows exactly as the call on all points would: a weight
# depends on its pair alone, and a row sum adds the even and the odd columns
# in two sums, each in increasing column order, to which non-neighbours add
# zeros. So each point keeps the parity of its column and the order of the
# points is kept within each parity: a window's even points go to the even
# columns in their order, its odd points to the odd ones, and a point that is
# nobody's neighbour pads the shorter of the two. Only non-empty cells are
# visited, and small windows are joined into one call, so the cost follows
# the points and their links, not the bounding box.
# Memory follows the result: many points are tiled in slabs, the calls' jobs
# are made a run of calls at a time, and the kept rows of a batch of calls
# are reduced to their links at once.

# A dgCMatrix holds at most this many entries.
link_limit <- .Machine$integer.max

# Windows are joined into calls of about this many points; a tile whose
# window holds more than largest_window points is cut into smaller ones.
call_points <- 128L
largest_window <- 4096L

sparse_weights_of <- function(coords, threshold, ids, sphere = FALSE, window_limit = largest_window,
                              max_links = link_limit, slab_limit = slab_points, batch_limit = batch_entries,
                              chunk_limit = chunk_links) {
    n <- nrow(coords)
    dimnames <- if (is.null(ids)) list(NULL, NULL) else list(ids, ids)
    calls <- tile_calls(coords, threshold, window_limit, sphere, slab_limit)
    if (length(calls$own)) calls$pad <- far_point(coords, threshold)
    bound <- sum(as.numeric(diff(calls$own_at)) * (diff(calls$window_at) - 1))
    if (bound > max_links) {
        # An infinite threshold links every two points at different places:
        # their number needs no call, and its one call could be too large.
        links <- if (is.infinite(threshold)) distinct_pairs(coords[calls$own, , drop = FALSE])
                 else count_links(coords, calls, threshold, batch_limit)
        if (links > max_links) {
            stop(sprintf(paste0("the sparse W of these %d points would hold %.0f links, more than a ",
                                "sparse matrix can hold (2^31 - 1): choose a smaller threshold"),
                         n, links), call. = FALSE)
        }
    }
    store <- run_calls(coords, calls, threshold, batch_limit, chunk_limit)
    own <- calls$own
    rm(calls)
    assemble_rows(store, own, n, dimnames)
}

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

# The ordered pairs of points of X at different places.
distinct_pairs <- function(X) {
    X <- X[do.call(order, unname(as.data.frame(X))), , drop = FALSE]
    m <- nrow(X)
    same <- rowSums(X[-1L, , drop = FALSE] != X[-m, , drop = FALSE]) == 0
    places <- diff(c(0L, which(c(!same, TRUE))))
    as.numeric(m)^2 - sum(as.numeric(places)^2)
}

# The calls, as two vectors of point indices, each call's part after the
# other's, with the offsets at which they start (and one past the end): the
# windows (sorted indices of the points a call is made on) and their own
# points (sorted, a subset of the window), whose rows are kept. Every point
# with finite coordinates is the own point of exactly one call; the others,
# and all points when no pair can be linked, of none.
tile_calls <- function(coords, threshold, window_limit = largest_window, sphere = FALSE,
                       slab_limit = slab_points) {
    finite <- if (ncol(coords) == 0L || !isTRUE(threshold > 0)) integer(0)
              else which(rowSums(!is.finite(coords)) == 0)
    if (length(finite) < 2L) return(flat_calls(list(), list()))
    one_call <- flat_calls(list(finite), list(finite))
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
    lows <- vapply(seq_len(k), function(a) min(X[, a]), 0)
    spans <- vapply(seq_len(k), function(a) max(X[, a]), 0) - lows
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
    # Positions in cells, from 2: a point is in cell floor() of its own.
    at <- vapply(axes, function(a) (X[, a] - lows[a]) / width + 2, numeric(nrow(X)))
    dim(at) <- c(nrow(X), length(axes))
    bind_calls(lapply(tile_slabs(at, slab_limit), function(slab) {
        points <- if (is.null(slab$points)) finite else finite[slab$points]
        tiles <- tile_windows(if (is.null(slab$points)) at else at[slab$points, , drop = FALSE], sizes,
                              slab$columns)
        tiles$window <- points[tiles$window]
        tiles$own <- points[tiles$own]
        big <- which(diff(tiles$window_at) > window_limit)
        if (length(big)) tiles <- split_big_tiles(tiling, tiles, big, axes, width, window_limit)
        join_windows(tiles)
    }))
}

# Many points are tiled in slabs along the first axis, each of the tiles of a
# run of tile columns (2 cells wide), so that the work of each holds about
# this many points; a slab's points are those of its columns and of the
# column on either side, which hold the rest of its windows.
slab_points <- 2^16

# The slabs of points at the given positions in cells, of about `limit`
# points each: for each, its points (rows of `at`, NULL for all) and the
# range of its tile columns (NULL for all).
tile_slabs <- function(at, limit = slab_points) {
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

# Flat calls one after the other.
bind_calls <- function(parts) {
    if (length(parts) == 1L) return(parts[[1L]])
    field <- function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE)
    at <- function(name) c(0L, cumsum(unlist(lapply(parts, function(part) diff(part[[name]])), use.names = FALSE)))
    list(window = field("window"), window_at = at("window_at"), own = field("own"), own_at = at("own_at"))
}

# Calls first..last of flat calls.
call_range <- function(calls, first, last) {
    offsets <- function(field) calls[[field]][first:(last + 1L)] - calls[[field]][first]
    list(window = call_part(calls, "window", first, last), window_at = offsets("window_at"),
         own = call_part(calls, "own", first, last), own_at = offsets("own_at"), pad = calls$pad)
}

# Points on the sphere that lie within 45 degrees of their mean direction
# are tiled in the plane square to it, on their projections onto it: a
# projection brings no two points farther apart, and the windows of a cap
# keep nearly the points of the tiles of a plane (at 45 degrees from the
# centre a square of the plane holds 1.4 times the points). Wider spreads
# are tiled in space (NULL). The slack covers the rounding of the products.
cap_plane <- function(coords, finite = which(rowSums(!is.finite(coords)) == 0)) {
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

# Lists of windows and own points as flat calls.
flat_calls <- function(window, own) {
    list(window = as.integer(unlist(window, use.names = FALSE)),
         window_at = c(0L, cumsum(lengths(window))),
         own = as.integer(unlist(own, use.names = FALSE)),
         own_at = c(0L, cumsum(lengths(own))))
}

# Parts i..last of flat calls, from their `field` ("window" or "own").
call_part <- function(calls, field, i, last = i) {
    at <- calls[[paste0(field, "_at")]]
    calls[[field]][seq.int(at[i] + 1L, length.out = at[last + 1L] - at[i])]
}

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

# The tiles whose windows are too large for one call, each cut into parts.
split_big_tiles <- function(coords, tiles, big, axes, width, limit) {
    parts <- lapply(big, function(t) {
        split_tile(coords, call_part(tiles, "own", t), call_part(tiles, "window", t), axes, width, limit)
    })
    keep <- setdiff(seq_len(length(tiles$window_at) - 1L), big)
    part_list <- function(field) lapply(keep, function(t) call_part(tiles, field, t))
    flat_calls(c(part_list("window"), unlist(lapply(parts, `[[`, "window"), recursive = FALSE)),
               c(part_list("own"), unlist(lapply(parts, `[[`, "own"), recursive = FALSE)))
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

# Consecutive windows (neighbours in space, as the tiles are in the order of
# their keys) joined while they hold about call_points points together: a
# call costs a fixed time besides its entries, which small windows would
# not outweigh. The points of a joined window are sorted, each once.
join_windows <- function(calls) {
    sizes <- diff(calls$window_at)
    group <- cumsum(sizes) %/% call_points
    if (!anyDuplicated(group)) return(calls)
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
    window <- joined(calls$window, calls$window_at)
    own <- joined(calls$own, calls$own_at)
    list(window = window$points, window_at = window$at, own = own$points, own_at = own$at)
}

# What the calls need, for all of them at once: the windows' coordinates in
# the order of the routine's columns, one call's rows after the other's, even
# points to the even columns and odd points to the odd ones (the shorter
# padded with the calls' pad, or else a missing point); for each call, the
# columns of its window's points and the rows of its own points, both in the
# order of the points.
call_jobs <- function(coords, calls) {
    window <- calls$window
    count <- length(calls$window_at) - 1L
    sizes <- diff(calls$window_at)
    call <- rep.int(seq_len(count), sizes)
    even <- window %% 2L == 1L
    evens <- cumsum(even)
    odds <- seq_along(window) - evens
    before <- calls$window_at[call]
    rank_even <- evens - c(0L, evens)[before + 1L]
    rank_odd <- odds - c(0L, odds)[before + 1L]
    column <- 2L * (rank_even * even + rank_odd * !even) - even
    per_even <- tabulate(call[even], count)
    per_odd <- tabulate(call[!even], count)
    slot_at <- c(0L, cumsum(2L * pmax(per_even, per_odd)))
    slot <- rep(NA_integer_, slot_at[count + 1L])
    slot[slot_at[call] + column] <- window
    # Each own point's place among its window's points: both are sorted by
    # call, then by point.
    n <- nrow(coords) + 1
    own_call <- rep.int(seq_len(count), diff(calls$own_at))
    place <- findInterval(own_call * n + calls$own, call * n + window)
    by_call <- function(v, of) split(v, structure(of, levels = as.character(seq_len(count)), class = "factor"))
    X <- coords[slot, , drop = FALSE]
    if (!is.null(calls$pad)) {
        # The padded places: past its last point, the columns of a call's
        # shorter parity, odd columns (2 r - 1) for the even points.
        pads <- abs(per_even - per_odd)
        of <- rep.int(seq_len(count), pads)
        rank <- sequence(pads, from = pmin(per_even, per_odd) + 1L)
        empty <- slot_at[of] + 2L * rank - (per_even < per_odd)[of]
        X[empty, ] <- rep(calls$pad, each = length(empty))
    }
    list(coords = X, slot_at = slot_at, columns = by_call(column, call),
         rows = by_call(column[place], own_call), window = window - 1L, window_at = calls$window_at,
         own_at = calls$own_at)
}

# Calls are run in batches whose kept rows hold about this many entries.
batch_entries <- 2^20

# The calls' numbers in batches of about `limit` entries of kept rows,
# consecutive calls each.
call_batches <- function(calls, limit = batch_entries) {
    entries <- as.numeric(diff(calls$own_at)) * diff(calls$window_at)
    batch <- cumsum(entries) %/% limit
    unname(split(seq_along(entries), factor(batch, levels = unique(batch))))
}

# The rows of the own points of a batch of calls, as the 0-based columns of
# their links in W and their weights, row after row, with the number of
# links of each row. Each call keeps its own rows, turned so that a row's
# entries follow each other, and finds its links while they are at hand;
# their places among the batch's entries give their rows and columns.
run_batch <- function(jobs, calls, threshold) {
    links <- vector("list", length(calls))
    values <- vector("list", length(calls))
    # base's transpose at once, not through Matrix's generic of the namespace
    turn <- base::t
    entries <- 0L
    for (k in seq_along(calls)) {
        i <- calls[k]
        W <- .Call(`_quorvex_rcpp_spatial_weights`,
                   jobs$coords[seq.int(jobs$slot_at[i] + 1L, jobs$slot_at[i + 1L]), , drop = FALSE],
                   threshold)
        kept <- turn(W[jobs$rows[[i]], jobs$columns[[i]], drop = FALSE])
        at <- if (anyNA(kept)) which(kept != 0 | is.na(kept)) else which(kept != 0)
        values[[k]] <- kept[at]
        links[[k]] <- entries + at
        entries <- entries + length(kept)
    }
    links <- unlist(links, use.names = FALSE)
    # Each own row's entries, one for each point of its call's window.
    own <- jobs$own_at[calls + 1L] - jobs$own_at[calls]
    width <- rep.int(jobs$window_at[calls + 1L] - jobs$window_at[calls], own)
    start <- c(0L, cumsum(width))
    row <- findInterval(links - 1L, start)
    point <- rep.int(jobs$window_at[calls], own)[row] + links - start[row]
    list(counts = tabulate(row, length(width)), j = jobs$window[point],
         x = unlist(values, use.names = FALSE))
}

# The calls in runs of consecutive batches, each run's jobs made when it is
# run: the jobs of all calls at once would hold several vectors as long as
# all windows together.
run_batches <- 16L
call_runs <- function(batches) unname(split(batches, (seq_along(batches) - 1L) %/% run_batches))

# The jobs of a run of batches, and its batches as numbers of its calls.
run_jobs <- function(coords, calls, run) {
    first <- run[[1L]][1L]
    last <- run[[length(run)]][length(run[[length(run)]])]
    list(jobs = call_jobs(coords, call_range(calls, first, last)),
         batches = lapply(run, function(b) b - (first - 1L)))
}

# The kept links' weights are stored in chunks of this many, and their
# columns in chunks of twice as many: 32 MB and a little more each. The C
# library keeps smaller blocks in its heap, where one that is kept holds on
# to the memory freed around it; a larger one is mapped apart and given back
# whole to the system once dropped.
chunk_links <- 2^22

# All calls, in this process or, under a future plan with more than one
# worker, in the plan's workers, each given the jobs of a run of calls. The
# kept rows go into a store, an environment, so that the assembly can drop
# what it has copied: the number of links of each own point, call after
# call, and the links' columns and weights, in that order, cut into chunks
# (`j` and `x`), each full but the last, so that the assembly copies none
# of them.
run_calls <- function(coords, calls, threshold, batch_limit = batch_entries, chunk_limit = chunk_links) {
    count <- length(calls$window_at) - 1L
    store <- new.env(parent = emptyenv())
    if (count == 0L) return(list2env(list(counts = integer(0), j = list(), x = list()), store))
    if (parallel_plan()) {
        runs <- split(seq_len(count), cut(seq_len(count), min(count, 4L * future::nbrOfWorkers()),
                                          labels = FALSE))
        parts <- lapply(runs, function(r) call_jobs(coords, call_range(calls, r[1L], r[length(r)])))
        done <- future.apply::future_lapply(parts, run_part, threshold = threshold, limit = batch_limit,
                                            future.seed = NULL)
        field <- function(name) lapply(done, `[[`, name)
        return(list2env(list(counts = unlist(field("counts"), use.names = FALSE), j = field("j"),
                             x = field("x")), store))
    }
    counts <- integer(calls$own_at[count + 1L])
    j <- chunk_writer(integer, 2 * chunk_limit)
    x <- chunk_writer(numeric, chunk_limit)
    done <- 0L
    for_each_batch(coords, calls, threshold, batch_limit, function(r) {
        counts[done + seq_along(r$counts)] <<- r$counts
        done <<- done + length(r$counts)
        j$add(r$j)
        x$add(r$x)
    })
    store$counts <- counts
    store$j <- j$close()
    store$x <- x$close()
    store
}

# Values of one type kept in chunks of `limit`, each full but the last: a
# function add() that appends a vector to them, changing the open chunk in
# place (a function's own variable, changed with <<-, is not copied), and a
# function close() that gives the chunks, the last cut to its values.
chunk_writer <- function(type, limit) {
    limit <- as.integer(limit)
    full <- list()
    open <- type(limit)
    used <- 0L
    add <- function(v) {
        put <- 0L
        while (put < length(v)) {
            if (used == limit) {
                full <<- c(full, list(open))
                open <<- type(limit)
                used <<- 0L
            }
            take <- min(limit - used, length(v) - put)
            open[used + seq_len(take)] <<- if (take == length(v)) v else v[put + seq_len(take)]
            used <<- used + take
            put <- put + take
        }
    }
    close <- function() {
        last <- if (used < limit) open[seq_len(used)] else open
        open <<- NULL
        if (used == 0L) full else c(full, list(last))
    }
    list(add = add, close = close)
}

# The kept rows of a run of jobs, in a worker: a function of the package's
# namespace, so that the worker is sent the run alone.
run_part <- function(part, threshold, limit = batch_entries) {
    rows <- lapply(call_batches(part, limit), run_batch, jobs = part, threshold = threshold)
    lapply(list(counts = "counts", j = "j", x = "x"), function(field) {
        unlist(lapply(rows, `[[`, field), use.names = FALSE)
    })
}

# The links of the sparse W, counted batch by batch without keeping them.
count_links <- function(coords, calls, threshold, batch_limit = batch_entries) {
    total <- 0
    for_each_batch(coords, calls, threshold, batch_limit, function(r) total <<- total + length(r$x))
    total
}

# All calls in this process, batch after batch, each batch's kept rows
# handed to keep(); a progress bar follows the batches. Each batch's
# temporaries go at once (a collection of the young generation costs a
# millisecond or so), so that the next batch takes their memory again
# rather than more of it.
for_each_batch <- function(coords, calls, threshold, batch_limit, keep) {
    batches <- call_batches(calls, batch_limit)
    bar <- progress_bar(length(batches))
    batch <- 0L
    for (calls_run in call_runs(batches)) {
        run <- run_jobs(coords, calls, calls_run)
        for (b in run$batches) {
            keep(run_batch(run$jobs, b, threshold))
            batch <- batch + 1L
            bar(batch)
            gc(full = FALSE)
        }
    }
}

# Whether the user has set a future plan with more than one worker.
parallel_plan <- function() {
    "future" %in% loadedNamespaces() && requireNamespace("future.apply", quietly = TRUE) &&
        !inherits(future::plan(), "sequential") && future::nbrOfWorkers() > 1
}

# A progress bar over `total` calls, shown by cli in an interactive session
# once they take a while (scripts and documents stay quiet); the function it
# returns moves it to call i.
progress_bar <- function(total, envir = parent.frame()) {
    if (total < 64L || !interactive()) return(function(i) NULL)
    id <- cli::cli_progress_bar("Sparse weights", total = total, .envir = envir)
    step <- max(1L, total %/% 100L)
    function(i) if (i %% step == 0L) cli::cli_progress_update(id = id, set = i, .envir = envir)
}

# The dgCMatrix W from the store of the calls' rows (whose own points, call
# after call, are `own`): they are written in place, a chunk at a time, into
# the compressed form of W by rows. The columns are written first and the
# weights then, each chunk dropped from the store once it is copied; with a
# large W the dropped chunks are collected after each of the two, so that
# their memory is given back before the next large vector is made, not held
# beside it. Two points are linked both ways, so W by rows and W by columns
# store their entries at the same places, and the weights are put in the
# order of the columns in place; only where a weight is zero or NaN one way
# and not the other (underflow, overflow) is W by rows transposed.
assemble_rows <- function(store, own, n, dimnames) {
    counts <- integer(n)
    counts[own] <- store$counts
    p <- c(0L, cumsum(counts))
    counts <- NULL
    large <- p[n + 1L] > 2^24
    j <- fill_rows(store, "j", own, p, integer)
    if (large) gc()
    # The weights take the place of their chunks in the store.
    store$x <- fill_rows(store, "x", own, p, numeric)
    if (large) gc()
    values <- mirror_rows(p, j, store)
    # W itself, or W by rows read as columns.
    S <- new("dgCMatrix", i = j, p = p, x = values$x, Dim = c(n, n), Dimnames = dimnames)
    if (values$mirrored) S else t(S)
}

# Rows are mirrored in blocks of about this many entries.
mirror_entries <- 2^21

# The weights x of W by rows (p its row offsets, j its 0-based columns,
# sorted in each row) in the order of W by columns, when W's pattern is
# symmetric: each entry above the diagonal swaps places with its mirror
# below it, a block of rows at a time (`mirrored`). Otherwise x as it came
# (and `mirrored` FALSE): the blocks already swapped are swapped back, as a
# swap undoes itself. x is taken out of `store`, an environment (its field
# "x"), and changed in place: an argument's value would be copied at its
# second change, as the argument still holds it. Each block's temporaries
# are collected before the next.
mirror_rows <- function(p, j, store, limit = mirror_entries) {
    x <- store$x
    store$x <- NULL
    n <- length(p) - 1L
    if (p[n + 1L] == 0L) return(list(x = x, mirrored = TRUE))
    block <- p[-1L] %/% limit
    ends <- c(which(block[-1L] != block[-n]), n)
    starts <- c(1L, ends[-length(ends)] + 1L)
    seen <- integer(n)
    # Swaps block b in place (x and seen are this function's own, changed
    # with <<-), FALSE if some entry of it has no mirror.
    swapped <- function(b) {
        m <- mirror_pairs(p, j, starts[b], ends[b], seen)
        if (is.null(m)) return(FALSE)
        seen <<- m$seen
        v <- x[m$from]
        x[m$from] <<- x[m$twin]
        x[m$twin] <<- v
        m <- v <- NULL
        gc(full = FALSE)
        TRUE
    }
    for (b in seq_along(ends)) {
        if (!swapped(b)) {
            seen <- integer(n)
            for (a in seq_len(b - 1L)) swapped(a)
            return(list(x = x, mirrored = FALSE))
        }
    }
    list(x = x, mirrored = TRUE)
}

# The entries above the diagonal of rows first..last of W by rows, and the
# places of their mirrors, NULL if some has none. seen counts, for each row,
# the mirrors already placed in it: those of the rows before `first`. A
# mirror of an entry (r, c) goes into row c, after those of the rows before
# r; the rows' own entries below the diagonal must be exactly those.
mirror_pairs <- function(p, j, first, last, seen) {
    n <- length(p) - 1L
    counts <- diff(p[first:(last + 1L)])
    r <- rep.int(first:last, counts)
    column <- j[seq.int(p[first] + 1L, length.out = length(r))]
    up <- which(column >= r)
    cu <- column[up] + 1L
    ru <- r[up]
    o <- order(cu, method = "radix")
    per_row <- tabulate(cu - first, n - first)
    rows <- which(per_row > 0L)
    per_row <- per_row[rows]
    rows <- rows + first
    twin <- sequence(per_row, from = p[rows] + seen[rows] + 1L)
    seen[rows] <- seen[rows] + per_row
    below <- counts - tabulate(ru - (first - 1L), last - first + 1L)
    if (!identical(j[twin], ru[o] - 1L) || !identical(seen[first:last], below)) return(NULL)
    list(from = p[first] + up[o], twin = twin, seen = seen)
}

# One field of the store ("j" or "x") in the order of W by rows, p its row
# offsets; each chunk is dropped once copied, and the temporaries of its
# copy are collected before the next. A chunk may start and end inside a
# row: its first and last rows are cut to the links it holds.
fill_rows <- function(store, field, own, p, type) {
    out <- type(p[length(p)])
    counts <- store$counts
    ends <- cumsum(counts)
    at <- 0
    for (k in seq_along(store[[field]])) {
        chunk <- store[[field]][[k]]
        store[[field]][k] <- list(NULL)
        size <- length(chunk)
        if (size == 0L) next
        rows <- seq.int(findInterval(at, ends) + 1L, findInterval(at + size - 1, ends) + 1L)
        take <- counts[rows]
        from <- p[own[rows]] + 1L
        before <- at - (ends[rows[1L]] - take[1L])
        take[1L] <- take[1L] - before
        from[1L] <- from[1L] + before
        last <- length(rows)
        take[last] <- take[last] - (ends[rows[last]] - (at + size))
        out[sequence(take, from = from)] <- chunk
        at <- at + size
        chunk <- NULL
        gc(full = FALSE)
    }
    out
}
