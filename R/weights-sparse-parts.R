# The sparse W under a future plan of several workers (the nouns are those
# of the glossary in weights-sparse-0-build.R): the points are cut into
# parts of space with about equal shares of the work, each part is sent to
# a worker as a piece of its own (send_pieces(), plan-futures.R), and there
# its calls are planned, run and assembled into its columns of W, which go
# back through a file where the worker can write one; this process joins
# the columns into W. The parity of a point's column, and so every bit, is
# that of its index in W, so W is that of one process.

# The parts of space for the workers of a plan: consecutive ranges of tile
# columns along the first axis with about equal shares of the work, about
# parts_per_worker for each worker, but fewer where a part would get less
# than part_work of it (NULL where that leaves one part). A part holds all
# that its worker needs and only that: the coordinates and the indices of
# the points of its columns and of the column on either side, which hold
# the neighbours of its points and theirs (the tiling's coordinates too,
# where those are not the points' own), the grid and its range of columns.
plan_parts <- function(coords, grid, workers) {
    w <- column_work(grid)
    total <- sum(w$work)
    count <- min(workers * tuning("parts_per_worker"), floor(total / tuning("part_work")), length(w$column))
    if (count < 2L) return(NULL)
    # A column goes to the part in whose share its middle falls.
    part <- pmin(floor((cumsum(w$work) - w$work / 2) / (total / count)), count - 1)
    firsts <- w$column[c(TRUE, part[-1L] != part[-length(part)])]
    if (length(firsts) < 2L) return(NULL)
    lasts <- c(firsts[-1L] - 1, w$column[length(w$column)])
    # Each point goes to the part of its column, and to the part before or
    # after where its column is at the edge of its own part.
    column <- floor(cell_positions(grid$X, grid, 1L)) %/% 2
    of <- findInterval(column, firsts)
    groups <- function(flag, shift) {
        at <- which(flag)
        split(grid$points[at], factor(of[at] + shift, levels = seq_along(firsts)))
    }
    own <- groups(rep(TRUE, length(column)), 0L)
    before <- groups(column == lasts[of], 1L)
    after <- groups(column == firsts[of], -1L)
    column <- of <- NULL
    shared <- grid[c("axes", "sizes", "lows", "width", "pad")]
    lapply(seq_along(firsts), function(k) {
        points <- sort(c(own[[k]], before[[k]], after[[k]]), method = "radix")
        list(coords = coords[points, , drop = FALSE], index = points,
             tiling = if (grid$guided) grid$tiling[points, , drop = FALSE], grid = shared,
             columns = c(firsts[k], lasts[k]))
    })
}

# The columns of the parts (in `parts`, an environment, its field `pieces`,
# so that each part is let go once sent), each part run by a worker of the
# plan as run_part(), in a store, an environment (its field
# `results`, as hand_result() gives them; `files`, the drops they may be
# left in), so that the join can drop each part's columns once joined. The
# job's progress follows the parts; if they are not all back when this is
# left (an interrupt, an error), the workers are told to stop and the
# drops are removed.
run_parts <- function(parts, threshold) {
    count <- length(parts$pieces)
    progress <- job_progress(count, "Sparse weights", least = 1L)
    # The workers draw no random numbers for W, but what they load may.
    sent <- send_pieces(parts, run_part, list(threshold = threshold), progress,
                        watch = "part of the sparse W", seed = NULL)
    list2env(sent, parent = emptyenv())
}

# ---- In a worker -------------------------------------------------------------

# The columns of W of a part (see plan_parts()), in its worker: its points
# are tiled on the grid, the calls of its own points and of the ring's
# points beside them are planned and run, and their rows are turned into
# the columns of W of its own points (assemble_part()). check() is called
# between the steps (run_watched() gives the part up there), and `step`, if
# any, is told once the part is done.
run_part <- function(part, shared, step, check) {
    tiling <- if (is.null(part$tiling)) part$coords else part$tiling
    at <- cell_positions(tiling, part$grid)
    cell <- floor(at[, 1L])
    first <- 2 * part$columns[1L]
    last <- 2 * part$columns[2L] + 1
    # The points of the part's columns, and the ring's points within a
    # cell of them, whose rows hold the rest of those columns.
    own <- cell >= first & cell <= last
    calls <- tile_calls(at, seq_len(nrow(at)), tiling, part$grid, cell >= first - 1 & cell <= last + 1)
    calls$pad <- part$grid$pad
    at <- cell <- tiling <- NULL
    check()
    batches <- list()
    keep <- function(rows) {
        check()
        batches[[length(batches) + 1L]] <<- rows
    }
    for (run in plan_runs(calls)) {
        run_rows(ready_run(run, part$coords, calls, part$index), shared$threshold, keep)
    }
    columns <- assemble_part(batches, calls$own, own, part$index, check)
    if (!is.null(step)) step()
    columns
}

# The columns of W of a part, in its worker, from the kept rows of its calls
# (`batches`, as run_batch() gives them; the calls' own points `own`, rows
# of the part's points): the columns of W of the part's own points (flagged
# in `columns`), as their indices in W, the number of entries of each and
# the entries' 0-based rows in W and weights, column after column, each
# column's rows in increasing order. A column's entries are in the rows of
# its neighbours, which are the part's own points or the ring's. check() is
# called between the steps, which take a while with many links.
assemble_part <- function(batches, own, columns, index, check) {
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

# ---- The join ---------------------------------------------------------------

# The dgCMatrix W of the columns of its parts, in a store (its field
# `results`, a list, as hand_result() gives them; `files`, the drops they
# may be left in): each part's columns are put at their places in the
# compressed form of W, and each part's are dropped once they are, so that
# the parts' columns and W are held together but never twice (and columns
# left in a file are read only when their turn comes).
join_columns <- function(store, n, dimnames) {
    files <- store$files
    on.exit(unlink(files))
    counts <- integer(n)
    for (k in seq_along(store$results)) counts[store$results[[k]]$columns] <- store$results[[k]]$counts
    links <- sum(as.numeric(counts))
    if (links > tuning("link_limit")) stop_links(n, links)
    p <- c(0L, cumsum(counts))
    counts <- NULL
    i <- integer(links)
    x <- numeric(links)
    for (k in seq_along(store$results)) {
        part <- take_result(store$results[[k]])
        store$results[k] <- list(NULL)
        at <- sequence(part$counts, from = p[part$columns] + 1L)
        i[at] <- part$i
        x[at] <- part$x
        part <- at <- NULL
    }
    new("dgCMatrix", i = i, p = p, x = x, Dim = c(n, n), Dimnames = dimnames)
}

# ---- The work of the columns ------------------------------------------------

# The work of the points of a grid along its first axis: for each tile
# column that holds points (`column`, from 0, increasing), the ordered pairs
# of its points that share a cell, each point paired with itself too. A
# call costs its own points times its window's, so the work of a column
# grows as these pairs do, and with its points where they are sparse. Of
# many points it is estimated from every k-th, about 2^16 of them: with a
# share q of the points, a cell's m points stand for (m^2 - (1 - q) m) / q^2
# pairs.
column_work <- function(grid) {
    k <- max(1L, length(grid$points) %/% 2^16)
    X <- if (k > 1L) grid$X[seq.int(1L, nrow(grid$X), by = k), , drop = FALSE] else grid$X
    q <- nrow(X) / nrow(grid$X)
    # Cells keyed with the first axis slowest, so that sorted keys run
    # through the columns in order.
    stride <- rev(cumprod(c(1, rev(grid$sizes[-1L]))))
    key <- sort(drop(floor(cell_positions(X, grid)) %*% stride), method = "radix")
    m <- length(key)
    first <- which(c(TRUE, key[-1L] != key[-m]))
    count <- as.numeric(diff(c(first, m + 1L)))
    column <- (key[first] %/% stride[1L]) %/% 2
    ends <- c(which(column[-1L] != column[-length(column)]), length(column))
    pairs <- (count^2 - (1 - q) * count) / q^2
    list(column = column[ends], work = diff(c(0, cumsum(pairs)[ends])))
}
