# Running the planned calls of the sparse W (the nouns are those of the
# glossary in weights-sparse-1-plan.R): the input of each run is made when
# it is run, its batches go through the routine and their kept rows are
# reduced to their links. In this process the runs go one after the other;
# under a future plan with more than one worker, each worker is sent a part
# of space, plans and runs its calls and sends back its piece of W (through
# a file where it can), and the main process waits for the pieces, with a
# progress bar, and tells the workers to stop if it is interrupted. A
# call's rows are the same in any window that holds its neighbours, so W
# has the same bits either way.

# What the calls need, for all of them at once: the windows' coordinates in
# the order of the routine's columns (the slots), one call's slots after the
# other's, even points to the even columns and odd points to the odd ones,
# the shorter padded with the calls' pad (or else a missing point); for each
# call, the columns of its window's points and the rows of its own points,
# both in the order of the points. The points are rows of `coords`; a
# column's parity is that of the point's index in W, `index` (the row
# itself where NULL).
call_input <- function(coords, calls, index = NULL) {
    window <- calls$window
    count <- length(calls$window_at) - 1L
    sizes <- diff(calls$window_at)
    call <- rep.int(seq_len(count), sizes)
    even <- (if (is.null(index)) window else index[window]) %% 2L == 1L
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
        # The padded slots: past its last point, the columns of a call's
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

# A run as a unit of work that needs nothing else: the input of its calls,
# holding the coordinates of their slots alone, and its batches.
run_unit <- function(run, coords, calls, index = NULL) {
    list(input = call_input(coords, call_range(calls, run$first, run$last), index), batches = run$batches)
}

# The rows of the own points of a batch of calls (their numbers in the
# input), as the 0-based columns of their links and their weights, row
# after row, with the number of links of each row; the columns are the
# points' rows of the coordinates that the input was made of (W's columns
# in this process, a part's points in a worker). Each call keeps its own
# rows, turned so that a row's entries follow each other, and finds its
# links while they are at hand; their places among the batch's entries give
# their rows and columns.
run_batch <- function(input, batch, threshold) {
    links <- vector("list", length(batch))
    values <- vector("list", length(batch))
    # base's transpose at once, not through Matrix's generic of the namespace
    turn <- base::t
    entries <- 0L
    for (k in seq_along(batch)) {
        i <- batch[k]
        W <- .Call(`_quorvex_rcpp_spatial_weights`,
                   input$coords[seq.int(input$slot_at[i] + 1L, input$slot_at[i + 1L]), , drop = FALSE],
                   threshold)
        kept <- turn(W[input$rows[[i]], input$columns[[i]], drop = FALSE])
        at <- if (anyNA(kept)) which(kept != 0 | is.na(kept)) else which(kept != 0)
        values[[k]] <- kept[at]
        links[[k]] <- entries + at
        entries <- entries + length(kept)
    }
    links <- unlist(links, use.names = FALSE)
    # Each own row's entries, one for each point of its call's window.
    own <- input$own_at[batch + 1L] - input$own_at[batch]
    width <- rep.int(input$window_at[batch + 1L] - input$window_at[batch], own)
    start <- c(0L, cumsum(width))
    row <- findInterval(links - 1L, start)
    point <- rep.int(input$window_at[batch], own)[row] + links - start[row]
    list(counts = tabulate(row, length(width)), j = input$window[point],
         x = unlist(values, use.names = FALSE))
}

# The kept rows of a run, batch after batch (each as run_batch() gives
# them), handed to keep(); without it, as in a worker, they are returned as
# a list, one element a batch. A function of the package's namespace, so
# that a worker is sent the unit alone. Each batch's temporaries go at once
# (a collection of the young generation costs a millisecond or so), so that
# the next batch takes their memory again rather than more of it.
run_rows <- function(unit, threshold, keep = NULL) {
    input <- unit$input
    pace <- garbage_pacer(0)
    rows <- lapply(unit$batches, function(batch) {
        r <- run_batch(input, batch, threshold)
        if (!is.null(keep)) {
            keep(r)
            r <- NULL
        }
        pace(8 * sum(as.numeric(input$own_at[batch + 1L] - input$own_at[batch]) *
                        (input$window_at[batch + 1L] - input$window_at[batch])))
        r
    })
    if (is.null(keep)) rows else invisible()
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

# A progress bar over `total` steps, shown by cli in an interactive session
# once they take a while (scripts and documents stay quiet), where there
# are at least `least` of them; the function it returns moves it to step i,
# a hundredth of the way at most.
progress_bar <- function(total, envir = parent.frame(), least = 64L) {
    if (total < least || !interactive()) return(function(i) NULL)
    id <- cli::cli_progress_bar("Sparse weights", total = total, .envir = envir)
    step <- max(1L, total %/% 100L)
    shown <- 0L
    function(i) {
        if (i %/% step > shown) {
            shown <<- i %/% step
            cli::cli_progress_update(id = id, set = i, .envir = envir)
        }
    }
}

# All calls, run by run in this process, each batch's kept rows handed to
# keep() in the order of the calls as it is done; a run's unit is made when
# it is run. A progress bar follows the batches.
each_run <- function(coords, calls, threshold, keep) {
    runs <- plan_runs(calls)
    bar <- progress_bar(sum(vapply(runs, function(run) length(run$batches), 0L)))
    done <- 0L
    keep_batch <- function(rows) {
        keep(rows)
        done <<- done + 1L
        bar(done)
    }
    for (run in runs) run_rows(run_unit(run, coords, calls), threshold, keep_batch)
}

# The links of the sparse W, counted run by run without keeping them.
count_links <- function(coords, calls, threshold) {
    total <- 0
    each_run(coords, calls, threshold, function(rows) total <<- total + length(rows$x))
    total
}

# All calls' kept rows, in a store, an environment, so that the assembly can
# drop what it has copied: the number of links of each own point, call after
# call, and the links' columns and weights, in that order, cut into chunks
# (`j` and `x`), each full but the last. The weights are stored in chunks of
# chunk_links, and their columns in chunks of twice as many: 32 MB and a
# little more each. The C library keeps smaller blocks in its heap, where
# one that is kept holds on to the memory freed around it; a larger one is
# mapped apart and given back whole to the system once dropped.
run_calls <- function(coords, calls, threshold) {
    count <- length(calls$window_at) - 1L
    store <- new.env(parent = emptyenv())
    if (count == 0L) return(list2env(list(counts = integer(0), j = list(), x = list()), store))
    counts <- integer(calls$own_at[count + 1L])
    # Fewer links than a chunk holds, at most one a pair of a call's own
    # point and another of its window, go into one chunk of their bound:
    # a small W does not pay for the zeros of a whole chunk.
    bound <- sum(as.numeric(diff(calls$own_at)) * (diff(calls$window_at) - 1))
    size <- max(1, min(tuning("chunk_links"), bound))
    j <- chunk_writer(integer, 2 * size)
    x <- chunk_writer(numeric, size)
    done <- 0L
    each_run(coords, calls, threshold, function(rows) {
        counts[done + seq_along(rows$counts)] <<- rows$counts
        done <<- done + length(rows$counts)
        j$add(rows$j)
        x$add(rows$x)
    })
    store$counts <- counts
    store$j <- j$close()
    store$x <- x$close()
    store
}

# ---- Parts under a future plan ---------------------------------------------

# The piece of W of a part (see plan_parts()), in its worker: its points
# are tiled on the grid, the calls of its own points and of the ring's
# points beside them are planned and run, and their rows are turned into
# the columns of W of its own points (assemble_part()), which go back as
# hand_piece() hands them. The parity of a point's column, and so every
# bit, is that of its index in W, so the rows are those of one process.
# NULL, at once, once the file `mark` exists (the main process has given up
# the build; it is looked for between steps) or on an interrupt in the
# worker; the worker gives up by a jump out of its work rather than by a
# condition, which the future would send back.
run_part <- function(part, threshold, mark, drop) {
    tryCatch(callCC(function(give_up) {
        check <- function() if (file.exists(mark)) give_up(NULL)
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
        for (run in plan_runs(calls)) run_rows(run_unit(run, part$coords, calls, part$index), threshold, keep)
        hand_piece(assemble_part(batches, calls$own, own, part$index, check), drop, mark)
    }), interrupt = function(c) NULL)
}

# A piece on its way back. The future's own channel carries a piece at
# about 200 MB/s, and the main process takes the pieces one after another,
# so that at a million points it would spend half of a parallel build
# receiving them; a file on the same machine carries them several times
# faster, and keeps them out of the main process's memory until the join.
# So a worker that can reach the file `drop` (a path in the main process's
# temporary directory, and so a worker on its machine) writes the piece's
# rows and weights there and sends back the rest, its columns and their
# counts, with the file's name; any other worker, or one that cannot write
# the file, sends back the whole piece. NULL, leaving no file, once the
# main process has given up the build (`mark` exists).
hand_piece <- function(piece, drop, mark) {
    if (!dir.exists(dirname(drop))) return(piece)
    written <- tryCatch({
        saveRDS(piece[c("i", "x")], drop, compress = FALSE)
        TRUE
    }, error = function(e) FALSE)
    if (!written) {
        unlink(drop)
        return(piece)
    }
    if (file.exists(mark)) {
        unlink(drop)
        return(NULL)
    }
    list(columns = piece$columns, counts = piece$counts, file = drop)
}

# The piece that hand_piece() gave, whole: its rows and weights read from
# its file, which is then removed.
take_piece <- function(piece) {
    if (is.null(piece$file)) return(piece)
    on.exit(unlink(piece$file))
    c(piece[c("columns", "counts")], readRDS(piece$file))
}

# Whether each future of a list, NULL for none, is resolved, and its value,
# with interrupts held back while future's R code keeps its books, so that
# an interrupt leaves them whole. R cannot hold one back while it waits on a
# worker's connection, so an interrupt that lands while a part or a piece
# is under way there can still put that connection out of step.
futures_resolved <- function(futures) {
    suspendInterrupts(vapply(futures, function(f) !is.null(f) && future::resolved(f), NA))
}
future_value <- function(f) suspendInterrupts(future::value(f))

# Tells the workers still at their parts (their futures in `futures`, the
# others NULL) to stop: makes the file `mark`, which a worker on this
# machine looks for between the steps of its work, and waits two seconds
# at most for them to give up (a step takes a fraction of a second), so
# that their futures, which hold their parts, are let go. A worker that
# cannot see the file (on another machine) finishes its part, which its
# future keeps until the plan next needs that worker.
stop_parts <- function(futures, mark) {
    waiting <- which(!vapply(futures, is.null, NA))
    if (length(waiting) == 0L) return(invisible())
    file.create(mark, showWarnings = FALSE)
    ends <- Sys.time() + 2
    repeat {
        ready <- waiting[tryCatch(futures_resolved(futures[waiting]), error = function(e) TRUE)]
        for (k in ready) {
            tryCatch(future_value(futures[[k]]), error = function(e) NULL)
            futures[k] <- list(NULL)
        }
        waiting <- setdiff(waiting, ready)
        if (length(waiting) == 0L || Sys.time() > ends) break
        Sys.sleep(0.005)
    }
    if (length(waiting) == 0L) unlink(mark)
    invisible()
}

# The pieces of the parts (in `parts`, an environment, its field `parts`),
# each part run by a worker of the plan as a future of its own, in a store,
# an environment (its field `pieces`, as hand_piece() gives them; `files`,
# the names of the files they may be left in), so that the assembly can
# drop each once joined. A part is sent once a worker is free for it, so
# that making its future never waits, and let go here once sent. A progress
# bar follows the pieces as they come back; if they are not all back when
# this is left (an interrupt, an error), the workers are told to stop and
# the files are removed.
run_parts <- function(parts, threshold) {
    count <- length(parts$parts)
    workers <- future::nbrOfWorkers()
    mark <- tempfile("quorvex-stop-")
    files <- sprintf("%s-%d", tempfile("quorvex-piece-"), seq_len(count))
    futures <- vector("list", count)
    done <- 0L
    on.exit({
        stop_parts(futures, mark)
        if (done < count) unlink(files)
    })
    sent <- 0L
    send <- function() suspendInterrupts({
        sent <<- sent + 1L
        futures[[sent]] <<- future::future(quote(run_part(part, threshold, mark, drop)), substitute = FALSE,
                                           globals = list(run_part = run_part, part = parts$parts[[sent]],
                                                          threshold = threshold, mark = mark,
                                                          drop = files[sent]),
                                           packages = "quorvex", seed = NULL)
        parts$parts[sent] <- list(NULL)
    })
    store <- new.env(parent = emptyenv())
    store$pieces <- vector("list", count)
    store$files <- files
    bar <- progress_bar(count, least = 1L)
    while (done < count) {
        while (sent < count && sent - done < workers) send()
        ready <- which(futures_resolved(futures))
        for (k in ready) {
            piece <- future_value(futures[[k]])
            futures[k] <- list(NULL)
            if (is.null(piece)) {
                stop("a worker of the future plan was interrupted before its part of the sparse W was done",
                     call. = FALSE)
            }
            store$pieces[k] <- list(piece)
            piece <- NULL
            done <- done + 1L
            bar(done)
        }
        if (length(ready) == 0L) Sys.sleep(0.005)
    }
    store
}
