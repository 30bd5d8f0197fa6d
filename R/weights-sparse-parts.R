# The sparse W under a future plan of several workers (the nouns are those
# of the glossary in weights-sparse-0-build.R): the points are cut into
# parts of space with about equal shares of the work, each part is sent to
# a worker as a piece of its own (send_pieces(), plan-futures.R), and there
# it is built as a part of W in parts (parts-0-build.R), its columns alone,
# written to a folder in this process's temporary directory; this process
# then joins the parts' columns into W from their files. The parity of a
# point's column, and so every bit, is that of its index in W, so W is that
# of one process.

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

# The dgCMatrix W of the parts of space of plan_parts() (in `parts`, an
# environment, its field `pieces`, so that each part is let go once sent):
# each is made a piece of W in parts of its columns alone, whose points are
# those of its box and of two cells around it, as plan_parts() gives them,
# and built by a worker of the plan into a file of a folder in this
# process's temporary directory; the folder goes once W is joined, or the
# job is left. The join reads each part's column counts, then its entries
# into their places (join_parts()), so that the session does no more than
# place the links: the files were written in this build, so their
# checksums are not read again.
run_parts <- function(parts, threshold, sphere, n, dimnames) {
    folder <- tempfile("quorvex-parts-")
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE))
    count <- length(parts$pieces)
    for (k in seq_len(count)) {
        part <- parts$pieces[[k]]
        box <- matrix(c(2 * part$columns[1L], 2 * part$columns[2L] + 1, -Inf, Inf), 1L)
        parts$pieces[[k]] <- list(kind = "space", parts = k, files = file.path(folder, part_file_name(k)),
                                  coords = part$coords, index = part$index, tiling = part$tiling, grid = part$grid,
                                  boxes = box)
    }
    part <- NULL
    progress <- job_progress(count, "Sparse weights", least = 1L)
    # The workers draw no random numbers for W, but what they load may.
    rows <- send_pieces(parts, build_piece, list(threshold = threshold, n = n, sphere = sphere, sections = 2L),
                        progress, watch = "part of the sparse W", seed = NULL)$results
    Wp <- structure(list(n = n, names = NULL, folder = folder, parts = do.call(rbind, rows), sections = 2L),
                    class = "weights_parts")
    W <- join_parts(Wp, verify = FALSE)
    W@Dimnames <- dimnames
    W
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
