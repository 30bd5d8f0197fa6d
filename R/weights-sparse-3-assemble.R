# Assembling the sparse W from the kept rows of its calls, in this process
# (the nouns are those of the glossary in weights-sparse-0-build.R): the
# rows' columns and weights are written in place into the compressed form
# of W by rows, which is then put in the order of W by columns.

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
    # The entries above the diagonal by the rows of their mirrors (their
    # 0-based columns), each row's in the order of theirs.
    mirror <- column[up]
    up <- up[order(mirror, method = "radix")]
    per_row <- tabulate(mirror - (first - 1L), n - first)
    mirror <- NULL
    rows <- which(per_row > 0L)
    per_row <- per_row[rows]
    rows <- rows + first
    twin <- sequence(per_row, from = p[rows] + seen[rows] + 1L)
    seen[rows] <- seen[rows] + per_row
    ru <- r[up]
    below <- counts - tabulate(ru - (first - 1L), last - first + 1L)
    if (!identical(j[twin] + 1L, ru) || !identical(seen[first:last], below)) return(NULL)
    list(from = p[first] + up, twin = twin, seen = seen)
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
