# Running the planned calls of the sparse W (the nouns are those of the
# glossary in weights-sparse-0-build.R): the calls in runs of batches, the
# input of each run made when it is run; each batch goes through the
# routine and its kept rows are reduced to their links, which are counted
# or stored. In this process the runs go one after the other, and a worker
# of a future plan runs the calls of its part the same way
# (weights-sparse-parts.R). A call's rows are the same in any window that
# holds its neighbours, so W has the same bits either way.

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

# A run made ready, needing nothing else: the input of its calls, holding
# the coordinates of their slots alone, and its batches.
ready_run <- function(run, coords, calls, index = NULL) {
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
    # Each own row's entries, one for each point of its call's window: the
    # links up to each row's start, in order, count the links of each row,
    # and a link less its row's start is its point's place in the window.
    own <- input$own_at[batch + 1L] - input$own_at[batch]
    width <- rep.int(input$window_at[batch + 1L] - input$window_at[batch], own)
    start <- c(0L, cumsum(width))
    counts <- diff(findInterval(start, links))
    width <- NULL
    start <- start[-length(start)] - rep.int(input$window_at[batch], own)
    list(counts = counts, j = input$window[links - rep.int(start, counts)], x = unlist(values, use.names = FALSE))
}

# The kept rows of a run, batch after batch (each as run_batch() gives
# them), handed to keep(). Each batch's temporaries go at once (a
# collection of the young generation costs a millisecond or so), so that
# the next batch takes their memory again rather than more of it.
run_rows <- function(ready, threshold, keep) {
    input <- ready$input
    pace <- garbage_pacer(0)
    for (batch in ready$batches) {
        keep(run_batch(input, batch, threshold))
        pace(8 * sum(as.numeric(input$own_at[batch + 1L] - input$own_at[batch]) *
                        (input$window_at[batch + 1L] - input$window_at[batch])))
    }
    invisible()
}

# The calls' numbers in batches of about batch_entries entries of kept rows,
# consecutive calls each.
call_batches <- function(calls) {
    entries <- as.numeric(diff(calls$own_at)) * diff(calls$window_at)
    batch <- cumsum(entries) %/% tuning("batch_entries")
    unname(split(seq_along(entries), factor(batch, levels = unique(batch))))
}

# The runs of the calls, batches_per_run consecutive batches each: for each,
# its first and last call and its batches as numbers of its own calls. The
# plan depends on the calls alone, never on where the runs are run.
plan_runs <- function(calls) {
    batches <- call_batches(calls)
    runs <- unname(split(batches, (seq_along(batches) - 1L) %/% tuning("batches_per_run")))
    lapply(runs, function(run) {
        first <- run[[1L]][1L]
        last <- run[[length(run)]][length(run[[length(run)]])]
        list(first = first, last = last, batches = lapply(run, function(b) b - (first - 1L)))
    })
}

# All calls, run by run in this process, each batch's kept rows handed to
# keep() in the order of the calls as it is done; a run is made ready
# when it is run. The job's progress (job_progress()) follows the batches.
each_run <- function(coords, calls, threshold, keep) {
    runs <- plan_runs(calls)
    steps <- sum(vapply(runs, function(run) length(run$batches), 0L))
    step <- local_steps(job_progress(steps, "Sparse weights"), steps, environment())
    keep_batch <- if (is.null(step)) keep else function(rows) {
        keep(rows)
        step()
    }
    for (run in runs) run_rows(ready_run(run, coords, calls), threshold, keep_batch)
}

# The links of the sparse W, counted run by run without keeping them.
count_links <- function(coords, calls, threshold) {
    total <- 0
    each_run(coords, calls, threshold, function(rows) total <<- total + length(rows$x))
    total
}

# Stops with the error of a sparse W of n points with more links than a
# dgCMatrix can hold.
stop_links <- function(n, links) {
    stopf(paste0("the sparse W of these %d points would hold %.0f links, more than a sparse matrix can ",
                 "hold (2^31 - 1): choose a smaller threshold"), n, links, class = "size")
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
            part <- if (take == length(v)) v else v[seq.int(put + 1L, length.out = take)]
            open[seq.int(used + 1L, length.out = take)] <<- part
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
