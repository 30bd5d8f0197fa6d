# Assembling the sparse W from the kept rows of its calls (the nouns are
# those of the glossary in weights-sparse-1-plan.R), in this process or, a
# piece of it, in a worker of a future plan, and joining the pieces; and
# the builder itself, which plans, runs and assembles.

# One field of the store ("j" or "x") in the order of W by rows, p its row
# offsets; each chunk is dropped once copied, and the temporaries of its
# copy are collected before the next. A chunk may start and end inside a
# row: its first and last rows are cut to the links it holds.
fill_rows <- function(store, field, own, p, type) {
    out <- type(p[length(p)])
    counts <- store$counts
    ends <- cumsum(counts)
    at <- 0
    pace <- garbage_pacer(0)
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
        pace(size * if (identical(type, integer)) 4 else 8)
    }
    out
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

# The weights x of W by rows (p its row offsets, j its 0-based columns,
# sorted in each row) in the order of W by columns, when W's pattern is
# symmetric: each entry above the diagonal swaps places with its mirror
# below it, a block of rows at a time (`mirrored`). Otherwise x as it came
# (and `mirrored` FALSE): the blocks already swapped are swapped back, as a
# swap undoes itself. x is taken out of `store`, an environment (its field
# "x"), and changed in place: an argument's value would be copied at its
# second change, as the argument still holds it. Each block's temporaries
# are collected before the next.
mirror_rows <- function(p, j, store) {
    x <- store$x
    store$x <- NULL
    n <- length(p) - 1L
    if (p[n + 1L] == 0L) return(list(x = x, mirrored = TRUE))
    block <- p[-1L] %/% tuning("mirror_entries")
    pace <- garbage_pacer(0)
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
        bytes <- 8 * length(v) + 4 * n
        m <- v <- NULL
        pace(bytes)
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
    # A full collection after each of the two that drops 64 MB or more.
    pace <- garbage_pacer(2^26, full = TRUE, carry = FALSE)
    j <- fill_rows(store, "j", own, p, integer)
    pace(4 * p[n + 1L])
    # The weights take the place of their chunks in the store.
    store$x <- fill_rows(store, "x", own, p, numeric)
    pace(8 * p[n + 1L])
    values <- mirror_rows(p, j, store)
    # W itself, or W by rows read as columns.
    S <- new("dgCMatrix", i = j, p = p, x = values$x, Dim = c(n, n), Dimnames = dimnames)
    if (values$mirrored) S else t(S)
}

# ---- Pieces of W from the workers of a future plan -------------------------

# The piece of W of a part, in its worker, from the kept rows of its calls
# (`batches`, as run_batch() gives them; the calls' own points `own`, rows
# of the part's points): the columns of W of the part's own points (flagged
# in `columns`), as their indices in W, the number of entries of each and
# the entries' 0-based rows in W and weights, column after column, each
# column's rows in increasing order. A column's entries are in the rows of
# its neighbours, which are the part's own points or the ring's. check() is
# called between the steps, which take a while with many links.
assemble_part <- function(batches, own, columns, index, check = function() NULL) {
    counts <- unlist(lapply(batches, `[[`, "counts"), use.names = FALSE)
    j <- unlist(lapply(batches, `[[`, "j"), use.names = FALSE) + 1L
    x <- unlist(lapply(batches, `[[`, "x"), use.names = FALSE)
    batches <- NULL
    check()
    r <- rep.int(own, counts)
    kept <- columns[j]
    j <- j[kept]
    r <- r[kept]
    x <- x[kept]
    kept <- NULL
    check()
    # The part's points are in the order of their indices in W, so their
    # rows' order is W's.
    o <- order(j, r, method = "radix")
    check()
    mine <- which(columns)
    list(columns = index[mine], counts = tabulate(j, length(columns))[mine], i = index[r[o]] - 1L,
         x = x[o])
}

# The dgCMatrix W of the pieces of its parts, in a store (its field
# `pieces`, a list, as hand_piece() gives them; `files`, the files they may
# be left in): each piece's columns are put at their places in the
# compressed form of W, and each piece is dropped once it is, so that the
# pieces and W are held together but never twice (and a piece left in a
# file is read only when its turn comes).
join_pieces <- function(store, n, dimnames) {
    files <- store$files
    on.exit(unlink(files))
    counts <- integer(n)
    for (k in seq_along(store$pieces)) counts[store$pieces[[k]]$columns] <- store$pieces[[k]]$counts
    links <- sum(as.numeric(counts))
    if (links > tuning("link_limit")) stop(too_many_links(n, links))
    p <- c(0L, cumsum(counts))
    counts <- NULL
    i <- integer(links)
    x <- numeric(links)
    for (k in seq_along(store$pieces)) {
        piece <- take_piece(store$pieces[[k]])
        store$pieces[k] <- list(NULL)
        at <- sequence(piece$counts, from = p[piece$columns] + 1L)
        i[at] <- piece$i
        x[at] <- piece$x
        piece <- at <- NULL
    }
    new("dgCMatrix", i = i, p = p, x = x, Dim = c(n, n), Dimnames = dimnames)
}

# The ordered pairs of points of X at different places.
distinct_pairs <- function(X) {
    X <- X[do.call(order, unname(as.data.frame(X))), , drop = FALSE]
    m <- nrow(X)
    same <- rowSums(X[-1L, , drop = FALSE] != X[-m, , drop = FALSE]) == 0
    places <- diff(c(0L, which(c(!same, TRUE))))
    as.numeric(m)^2 - sum(as.numeric(places)^2)
}

# The error of a sparse W of n points with more links than a dgCMatrix
# can hold.
too_many_links <- function(n, links) {
    simpleError(sprintf(paste0("the sparse W of these %d points would hold %.0f links, more than a ",
                               "sparse matrix can hold (2^31 - 1): choose a smaller threshold"), n, links))
}

# The sparse W of the points (`finite`: the sorted indices of those whose
# coordinates are all finite), as a dgCMatrix with the ids as dimnames.
# Under a future plan of several workers, and where the work is worth
# sharing, each worker makes the piece of W of a part of space and this
# process joins them; otherwise this process plans the calls, runs them and
# assembles W. Either way W has the same bits.
build_sparse_weights <- function(coords, threshold, ids, sphere = FALSE,
                                 finite = which(rowSums(!is.finite(coords)) == 0)) {
    n <- nrow(coords)
    dimnames <- if (is.null(ids)) list(NULL, NULL) else list(ids, ids)
    grid <- cell_grid(coords, threshold, sphere, finite)
    finite <- NULL
    workers <- if (is.null(grid$X)) 1L else plan_workers()
    if (workers > 1L) {
        # The parts in an environment, so that each is let go once sent.
        parts <- list2env(list(parts = plan_parts(coords, grid, workers)), parent = emptyenv())
        if (length(parts$parts) > 1L) {
            grid <- NULL
            return(join_pieces(run_parts(parts, threshold), n, dimnames))
        }
    }
    calls <- grid_calls(grid)
    grid <- NULL
    bound <- sum(as.numeric(diff(calls$own_at)) * (diff(calls$window_at) - 1))
    limit <- tuning("link_limit")
    if (bound > limit) {
        # An infinite threshold links every two points at different places:
        # their number needs no call, and its one call could be too large.
        links <- if (is.infinite(threshold)) distinct_pairs(coords[calls$own, , drop = FALSE])
                 else count_links(coords, calls, threshold)
        if (links > limit) stop(too_many_links(n, links))
    }
    store <- run_calls(coords, calls, threshold)
    own <- calls$own
    rm(calls)
    assemble_rows(store, own, n, dimnames)
}
