# W in parts: spatial_weights(parts = ) builds the sparse W as files in a
# folder, each part written by the worker that built it, and returns their
# manifest, a small object of class "weights_parts" (parts-2-manifest.R)
# that can be sent to workers, which read the parts where they lie. The
# layout of the files is in parts-1-files.R. A part is built as a worker of
# a future plan builds its share of the sparse W (the nouns of the calls are
# those of the glossary in weights-sparse-0-build.R): the calls of its
# points and of the ring around them are planned, run and their rows kept,
# and a call's rows are those of the call on all points, so the parts hold
# W's bits whatever the plan.
#
# Glossary of the parts-*.R files:
#   part     the rows and the columns of W of a set of its points, its own
#            points, in a file of its own. The parts' own points cover the
#            points once; the split depends only on the points, the
#            threshold and part_points (the most points a part holds where
#            a cell does not hold more), never on the workers.
#   band     consecutive tile columns along the grid's first axis, cut
#            along its second axis into boxes.
#   box      the cells of a part's own points: a band's range of cells
#            along the first axis and a range along the second.
#   ring     the points within a cell of the box, whose rows hold the rest
#            of the part's columns; their own neighbours lie within two
#            cells of it, and a part's piece holds those points only.
#   manifest the folder's index of its parts ("manifest.txt"): for each its
#            file, its points, its links and its checksum, with n, the
#            threshold and how the points were read; the "weights_parts"
#            object in the session.
# The internal contract on which the statistics on parts rest:
# part_count(Wp) is the number of parts, and read_part(Wp, k) gives part k,
# checked, as list(rows, R, C): its own points (increasing indices in 1..n),
# R = t(W[rows, , drop = FALSE]) and C = W[, rows, drop = FALSE], both
# dgCMatrix identical() to those of the dgCMatrix W; a worker given Wp
# calls it itself.

# ---- The build ----------------------------------------------------------------

# The weights in parts of read points (see as_points()) in `folder` (TRUE
# for a new one in the session's temporary directory): planned in this
# process, built in the pieces of a future plan or here, the manifest
# written once every part is. With `resume`, the parts already in the
# folder that the plan would make again are kept, checked, and only the
# others are built; a folder holding parts is refused otherwise, unless
# `overwrite`. Each part holds its rows and its columns (sections 3; the
# dgCMatrix path under a plan, weights-sparse-parts.R, writes its columns
# alone).
build_parts <- function(points, threshold, folder, resume = FALSE, overwrite = FALSE) {
    sections <- 3L
    plain <- points$threshold(threshold)
    check_flag(resume, "resume")
    check_flag(overwrite, "overwrite")
    folder <- parts_folder(folder)
    coords <- points$coords
    n <- nrow(coords)
    unplaced <- unname(unplaced_points(coords, "they have no neighbours; drop them before computing the weights and testing"))
    described <- threshold_text(threshold, points$unit_text)
    warn_reach(points, plain, described)
    grid <- cell_grid(coords, plain, points$sphere, which(!unplaced))
    plan <- plan_split(coords, grid, unplaced, tuning("part_points"))
    grid <- NULL
    Wp <- new_manifest(folder, n, points$ids, plain, described, points$sphere, sections,
                       lengths(plan$rows), fingerprint(coords))
    kept <- prepare_folder(Wp, plan$rows, resume, overwrite)
    Wp <- write_manifest(Wp, kept, complete = FALSE)
    done <- FALSE
    # A build that fails or is interrupted leaves whole parts alone.
    on.exit(if (!done) unlink(list.files(folder, partial_pattern, full.names = TRUE, all.files = TRUE)))
    built <- run_part_pieces(plan, coords, which(is.na(kept$checksum)), folder,
                             list(threshold = plain, n = n, sphere = points$sphere, sections = sections))
    plan <- NULL
    for (row in built) kept[match(row$file, kept$file), ] <- row
    Wp <- write_manifest(Wp, kept, complete = TRUE)
    done <- TRUE
    if (n >= 2L && sum(Wp$parts$column_links) == 0) {
        warnf("no point has a neighbour within the threshold of %s: every weight is zero", described,
              class = "neighbours")
    }
    Wp
}

# The folder of the parts: a new one in the session's temporary directory
# for TRUE, else the path, made where it is not there.
parts_folder <- function(folder) {
    if (isTRUE(folder)) folder <- tempfile("quorvex-parts-")
    if (!is.character(folder) || length(folder) != 1L || is.na(folder) || !nzchar(folder)) {
        stopf("'parts' must be TRUE or the path of a folder")
    }
    if (!dir.exists(folder) && !dir.create(folder, recursive = TRUE, showWarnings = FALSE)) {
        stopf("'parts' names a folder that cannot be made: %s", folder)
    }
    normalizePath(folder, mustWork = TRUE)
}

# A sum of each axis of the finite coordinates, which tells weights of
# other points apart when a build is resumed.
fingerprint <- function(coords) {
    sums <- vapply(seq_len(ncol(coords)), function(a) {
        v <- coords[, a]
        sum(v[is.finite(v)])
    }, 0)
    paste(sprintf("%a", sums), collapse = " ")
}

# The parts' table of the manifest, each part's links and checksum NA where
# it is still to be built: those of the parts in the folder that the plan
# would make again with `resume`. Stops where the folder holds parts and
# neither `resume` nor `overwrite` is given, or with `resume` parts of
# other weights; with `overwrite` the parts there are removed first.
prepare_folder <- function(Wp, rows, resume, overwrite) {
    folder <- Wp$folder
    files <- list.files(folder, part_name_pattern)
    manifest <- file.path(folder, manifest_file)
    table <- Wp$parts
    held <- length(files) > 0L || file.exists(manifest)
    if (held && !resume && !overwrite) {
        stopf(paste0("'parts' names a folder that holds parts already (%s): give overwrite = TRUE to replace ",
                     "them, or resume = TRUE to finish their build"), folder)
    }
    if (held && !resume) {
        unlink(file.path(folder, c(files, manifest_file, names_file)))
        return(table)
    }
    if (!held) return(table)
    before <- tryCatch(read_manifest(folder, partial = TRUE), quorvex_error = function(e) NULL)
    same <- !is.null(before) && identical(before[c("n", "threshold", "lonlat", "sections", "fingerprint")],
                                          Wp[c("n", "threshold", "lonlat", "sections", "fingerprint")]) &&
        identical(before$parts$points, table$points) && identical(before$names, Wp$names)
    if (!same) {
        stopf(paste0("'parts' names a folder that holds parts of other weights (%s): give overwrite = TRUE ",
                     "to replace them"), folder)
    }
    for (k in seq_len(nrow(table))) {
        path <- file.path(folder, table$file[k])
        header <- read_part_header(path)
        whole <- !is.null(header) && identical(header[c("version", "part", "n", "m", "sections")],
                                               list(version = part_version, part = k, n = Wp$n,
                                                    m = table$points[k], sections = Wp$sections)) &&
            isTRUE(file.size(path) == part_bytes(header$m, header$links, header$column_links, header$sections)) &&
            identical(read_part_rows(path, header), rows[[k]])
        if (whole) {
            table$links[k] <- header$links
            table$column_links[k] <- header$column_links
            table$checksum[k] <- unname(tools::md5sum(path))
        } else {
            unlink(path)
        }
    }
    table
}

# ---- The split --------------------------------------------------------------

# The parts of the points: their own points (`rows`, a list of increasing
# indices), and for the parts of space their boxes (a row each: the first
# and last cell along the first axis, along the second, -Inf and Inf for
# all) with the grid and the points' cells along those axes; the points
# without finite coordinates, and all points where the grid holds the calls
# themselves, are cut into parts of `limit` consecutive points.
plan_split <- function(coords, grid, unplaced, limit) {
    n <- nrow(coords)
    chunks <- function(points) unname(split(points, (seq_along(points) - 1L) %/% limit))
    if (is.null(grid$X)) {
        return(list(rows = chunks(seq_len(n)), whole = TRUE, boxes = NULL, grid = grid))
    }
    # The points' cells, a block of points at a time (points.R), so that
    # their positions in doubles are never all held at once.
    axes <- min(2L, length(grid$axes))
    m <- nrow(grid$X)
    at <- matrix(0L, m, axes)
    for (from in block_starts(m, row_block)) {
        i <- from:min(m, from + row_block - 1L)
        block <- floor(cell_positions(grid$X[i, , drop = FALSE], grid, axes))
        storage.mode(block) <- "integer"
        at[i, ] <- block
    }
    second <- if (ncol(at) > 1L) at[, 2L] else integer(nrow(at))
    boxes <- split_boxes(at[, 1L] %/% 2L, second, limit, ncol(at) > 1L)
    # Each point is in the box whose start, by band and then by cell along
    # the second axis, is the last one not after it.
    bands <- unique(boxes[, 1L])
    stride <- if (ncol(at) > 1L) grid$sizes[2L] else 1
    starts <- match(boxes[, 1L], bands) * stride + pmax(boxes[, 3L], 0)
    of <- findInterval(findInterval(at[, 1L], bands) * stride + second, starts)
    second <- NULL
    # The boxes' numbers as a factor as they are, which factor() would
    # first turn into strings.
    rows <- unname(split(grid$points, structure(of, levels = as.character(seq_len(nrow(boxes))), class = "factor")))
    list(rows = c(rows, chunks(which(unplaced))), whole = FALSE, boxes = boxes, grid = grid, at = at)
}

# The boxes of the points of tile columns `column` (from 0) and cells
# `second` along the second axis (`across`, where there is one): bands of
# consecutive tile columns, each cut along the second axis into boxes of
# `limit` points at most (a cell is never cut). A band holds about as many
# boxes as there are bands, so that a box of evenly spread points is about
# as long as it is wide and its ring, which its worker computes besides,
# is small; a band without a second axis is one box.
split_boxes <- function(column, second, limit, across) {
    per_column <- tabulate(column + 1L, max(column) + 1L)
    used <- which(per_column > 0L) - 1L
    counts <- per_column[used + 1L]
    band <- if (across) limit * max(1, floor(sqrt(length(column) / limit))) else limit
    of <- greedy_groups(counts, band)
    ends <- c(which(diff(of) != 0L), length(of))
    begins <- c(1L, ends[-length(ends)] + 1L)
    boxes <- lapply(seq_along(ends), function(b) {
        first <- used[begins[b]]
        last <- used[ends[b]]
        if (!across || sum(counts[begins[b]:ends[b]]) <= limit) return(c(2 * first, 2 * last + 1, -Inf, Inf))
        # The band's points in each cell along the second axis (numbered
        # from 2), for its cells that hold points.
        per_cell <- tabulate(second[column >= first & column <= last] + 1L)
        values <- which(per_cell > 0L) - 1
        group <- greedy_groups(as.numeric(per_cell[values + 1]), limit)
        stops <- c(which(diff(group) != 0L), length(group))
        starts <- c(1L, stops[-length(stops)] + 1L)
        low <- c(-Inf, values[starts[-1L]])
        high <- c(values[stops[-length(stops)]], Inf)
        cbind(2 * first, 2 * last + 1, low, high, deparse.level = 0)
    })
    do.call(rbind, boxes)
}

# Consecutive counts in groups while their sum stays within `limit` (a
# count larger than it alone in its group): the group of each.
greedy_groups <- function(counts, limit) {
    group <- integer(length(counts))
    g <- 1L
    held <- 0
    for (k in seq_along(counts)) {
        if (held > 0 && held + counts[k] > limit) {
            g <- g + 1L
            held <- 0
        }
        group[k] <- g
        held <- held + counts[k]
    }
    group
}

# ---- The pieces ---------------------------------------------------------------

# The pieces of the parts `todo` of a split, `count` of them at most, each
# of consecutive parts: for parts of space, the coordinates and indices of
# the points within two cells of their boxes (the tiling's coordinates too
# where those are not the points' own), the grid and the boxes; for the
# parts of points without finite coordinates, their own points alone;
# where the grid holds the calls themselves, one piece of all points that
# writes all those parts. Each knows its parts' numbers and files. The
# pieces are made one at a time, when they are sent: `count` of them, and
# make(k), piece k, so that this process never holds the coordinates of
# all of them at once.
plan_pieces <- function(plan, coords, todo, folder, count) {
    files <- file.path(folder, part_file_name(seq_along(plan$rows)))
    if (length(todo) == 0L) return(list(count = 0L, make = NULL))
    if (plan$whole) {
        whole <- list(kind = "all", parts = todo, rows = plan$rows[todo], files = files[todo], coords = coords)
        return(list(count = 1L, make = function(k) whole))
    }
    grid <- plan$grid
    boxes <- plan$boxes
    at <- plan$at
    column <- at[, 1L]
    o <- order(column, method = "radix")
    sorted <- column[o]
    column <- NULL
    # The points within two cells of box k, as indices of the grid's points.
    near <- function(k) {
        box <- boxes[k, ]
        from <- findInterval(box[1L] - 2, sorted, left.open = TRUE)
        points <- o[seq.int(from + 1L, length.out = findInterval(box[2L] + 2, sorted) - from)]
        if (is.finite(box[3L]) || is.finite(box[4L])) {
            points <- points[at[points, 2L] >= box[3L] - 2 & at[points, 2L] <= box[4L] + 2]
        }
        points
    }
    space <- todo[todo <= nrow(boxes)]
    none <- todo[todo > nrow(boxes)]
    shared <- grid[c("axes", "sizes", "lows", "width", "pad")]
    runs <- lapply(split_units(lengths(plan$rows)[space], count, 0), function(run) space[run])
    make <- function(j) {
        if (j > length(runs)) return(list(kind = "none", parts = none, rows = plan$rows[none], files = files[none]))
        k <- runs[[j]]
        points <- grid$points[sort(unique(unlist(lapply(k, near), use.names = FALSE)), method = "radix")]
        list(kind = "space", parts = k, files = files[k], coords = coords[points, , drop = FALSE], index = points,
             tiling = if (grid$guided) grid$tiling[points, , drop = FALSE], grid = shared,
             boxes = boxes[k, , drop = FALSE])
    }
    list(count = length(runs) + (length(none) > 0L), make = make)
}

# The manifest's rows of the parts built by the pieces, in this process
# without a plan (a piece a part, which copies the least of the points),
# otherwise in pieces of consecutive parts, one for each worker, each in a
# future that a stopped job gives up (send_pieces(), plan-futures.R). A
# future costs more than its piece's parts are uneven: a forked worker is a
# new process for each future, whose first writes copy the session's pages,
# and at n = 1e6 with 4 workers one piece a worker builds in 4.6 s where
# four take 6.3 s (8 workers: 3.3 s and 4.0 s; 4 sessions: 4.6 s and
# 5.3 s). A piece's result is a data frame of a row a part, which comes
# back whole through the future.
run_part_pieces <- function(plan, coords, todo, folder, shared) {
    workers <- plan_workers()
    count <- if (workers <= 1L) length(todo) else workers
    pieces <- plan_pieces(plan, coords, todo, folder, count)
    if (pieces$count == 0L) return(list())
    progress <- job_progress(pieces$count, "Weights in parts", least = 1L)
    rows <- if (pieces$count <= 1L || workers <= 1L) {
        step <- local_steps(progress, pieces$count, environment())
        lapply(seq_len(pieces$count), function(k) build_piece(pieces$make(k), shared = shared, step = step))
    } else {
        send_pieces(list2env(pieces, parent = emptyenv()), build_piece, shared, progress, watch = "part of W",
                    seed = NULL)$results
    }
    unlist(lapply(rows, function(r) split(r, seq_len(nrow(r)))), recursive = FALSE)
}

# ---- In a worker ----------------------------------------------------------------

# The parts of a piece (see plan_pieces()), built and written where it
# runs: the manifest's rows of its parts. check() is called between the
# steps (run_watched() gives the piece up there), and `step`, if any, is
# told once the piece is done.
build_piece <- function(piece, shared, step = NULL, check = function() NULL) {
    written <- switch(piece$kind,
        none = do.call(rbind, Map(function(k, rows, file) {
            write_part(file, k, shared$n, rows, empty_columns(rows), if (shared$sections == 3L) empty_columns(rows))
        }, piece$parts, piece$rows, piece$files)),
        all = all_parts(piece, shared, check),
        space = space_parts(piece, shared, check))
    if (!is.null(step)) step()
    written
}

# The compressed columns of points without links.
empty_columns <- function(rows) list(p = integer(length(rows) + 1L), i = integer(0), x = numeric(0))

# The parts of a piece of all points, from their sparse W made here.
all_parts <- function(piece, shared, check) {
    W <- build_sparse_weights(piece$coords, shared$threshold, NULL, shared$sphere)
    check()
    rows <- do.call(rbind, Map(function(k, rows, file) {
        C <- W[, rows, drop = FALSE]
        R <- if (shared$sections == 3L) t(W[rows, , drop = FALSE])
        entries <- function(S) if (!is.null(S)) list(p = S@p, i = S@i, x = S@x)
        row <- write_part(file, k, shared$n, rows, entries(C), entries(R))
        check()
        row
    }, piece$parts, piece$rows, piece$files))
    rows
}

# The parts of a piece of space, one after the other, each of the piece's
# points within two cells of its box.
space_parts <- function(piece, shared, check) {
    tiling <- if (is.null(piece$tiling)) piece$coords else piece$tiling
    at <- floor(cell_positions(tiling, piece$grid, min(2L, length(piece$grid$axes))))
    do.call(rbind, lapply(seq_along(piece$parts), function(b) {
        box <- piece$boxes[b, ]
        near <- at[, 1L] >= box[1L] - 2 & at[, 1L] <= box[2L] + 2
        if (ncol(at) > 1L) near <- near & at[, 2L] >= box[3L] - 2 & at[, 2L] <= box[4L] + 2
        near <- which(near)
        one <- list(parts = piece$parts[b], files = piece$files[b], coords = piece$coords[near, , drop = FALSE],
                    index = piece$index[near], tiling = if (!is.null(piece$tiling)) piece$tiling[near, , drop = FALSE],
                    grid = piece$grid, box = box)
        space_part(one, shared, check)
    }))
}

# The part of a piece of space: the calls of its own points and of its
# ring are planned on the grid and run, and their rows are kept as the rows
# of its own points (R) and turned into their columns (C).
space_part <- function(piece, shared, check) {
    tiling <- if (is.null(piece$tiling)) piece$coords else piece$tiling
    at <- cell_positions(tiling, piece$grid, min(2L, length(piece$grid$axes)))
    box <- piece$box
    inside <- function(margin) {
        cell <- floor(at[, 1L])
        flag <- cell >= box[1L] - margin & cell <= box[2L] + margin
        if (ncol(at) > 1L) {
            cell <- floor(at[, 2L])
            flag <- flag & cell >= box[3L] - margin & cell <= box[4L] + margin
        }
        flag
    }
    own <- inside(0)
    ring <- inside(1)
    at <- cell_positions(tiling, piece$grid)
    calls <- tile_calls(at, seq_len(nrow(at)), tiling, piece$grid, ring)
    calls$pad <- piece$grid$pad
    at <- tiling <- NULL
    check()
    batches <- list()
    keep <- function(rows) {
        check()
        batches[[length(batches) + 1L]] <<- rows
    }
    for (run in plan_runs(calls)) {
        run_rows(ready_run(run, piece$coords, calls, piece$index), shared$threshold, keep)
    }
    counts <- unlist(lapply(batches, `[[`, "counts"), use.names = FALSE)
    j <- unlist(lapply(batches, `[[`, "j"), use.names = FALSE) + 1L
    x <- unlist(lapply(batches, `[[`, "x"), use.names = FALSE)
    batches <- NULL
    rows <- calls$own
    r <- rep.int(rows, counts)
    calls <- NULL
    check()
    index <- piece$index
    mine <- which(own)
    # Compressed columns of the entries (`of` the column, `at` the row, both
    # the piece's points, `x`), each column's rows in the order they come.
    compressed <- function(of, at, x) {
        list(p = c(0L, cumsum(tabulate(of, length(own))[mine])), i = index[at] - 1L, x = x)
    }
    # A row's entries come from its one call, together and in the order of
    # its points, so the entries in the order of the rows are the rows'
    # blocks put in order: those of the own points are the part's rows;
    # a stable order of them all by their columns, the own points', gives
    # the part's columns, each in the order of its rows.
    starts <- c(0L, cumsum(counts))
    blocks <- order(rows, method = "radix")
    by_row <- sequence(counts[blocks], from = starts[blocks] + 1L)
    by_rows <- if (shared$sections == 3L) {
        o <- by_row[own[r[by_row]]]
        compressed(r[o], j[o], x[o])
    }
    rows <- counts <- starts <- blocks <- NULL
    check()
    o <- by_row[own[j[by_row]]]
    by_row <- NULL
    o <- o[order(j[o], method = "radix")]
    columns <- compressed(j[o], r[o], x[o])
    j <- r <- x <- o <- NULL
    check()
    write_part(piece$files, piece$parts, shared$n, index[mine], columns, by_rows)
}
