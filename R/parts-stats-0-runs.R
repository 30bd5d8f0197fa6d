# The statistics on W in parts (a "weights_parts", parts-2-manifest.R): the
# work over the parts, each read where it lies by the process that uses it,
# and the rows of W that every statistic starts from. The statistics
# themselves are in parts-stats-global.R and parts-stats-local.R; each is
# the package's engine (stat-engine.R, stat-local.R) applied to the rows of
# one part at a time, its shares added in the session in the parts' order.
#
# Glossary of the parts-stats-*.R files:
#   part    as in parts-0-build.R: its own points `rows`, R = t(W[rows, ])
#           and C = W[, rows], read by read_part();
#   share   what a part gives of a sum over W's entries (of a quadratic
#           form, of S1, of the column sums of W*): the sum over the
#           entries of its rows, or of its columns;
#   run     consecutive parts that one future reads, one after the other;
#           its result is a list of one result a part, so that how the
#           parts are cut into runs (by the number of workers) changes no
#           sum: the session adds the shares part by part.
#   stand-in  an n x n dgCMatrix without entries, with W's names, given to
#           the checks of the variables (test_variables()), which then
#           speak of W's rows and names as for any W.

# The results of fun(part, shared) for each part k (part = read_part(Wp,
# k)), in the parts' order: the parts in runs of about the same number of
# links (split_units(), one or a few a worker), a run a piece of
# run_pieces(), so in this process without a plan. A link costs its
# reading, as much as about read_cost multiply-adds (its checksum, its
# reading and the checks of the part), and `cost` more, the work it takes
# (the number of variables, of simulations). `fun` is a function of the package's namespace, so that a
# worker is sent its name, Wp, the run's numbers and `shared`. `finish`,
# where given, is then called on the run's list of results with `shared`,
# to work on all of them at once (a part's result may then hold its part's
# matrices, which stay in the worker), and gives the run's results. `runs`
# runs a worker at most: more even out parts that take longer than others.
over_parts <- function(Wp, fun, shared, label, cost = 1, finish = NULL, runs = 1L) {
    count <- part_count(Wp)
    if (count == 0L) return(list())
    links <- Wp$parts$column_links + (if (Wp$sections == 3L) Wp$parts$links else 0) + Wp$parts$points
    runs <- split_units(links * (read_cost + cost), runs * plan_workers())
    pieces <- lapply(runs, function(r) list(Wp = Wp, parts = r, fun = fun, finish = finish))
    done <- run_pieces(pieces, parts_piece, shared, length(runs), label)
    do.call(c, done)
}

read_cost <- 64

# A run of parts: each read and given to the piece's function in turn,
# with its number as `number`.
parts_piece <- function(piece, shared, step = NULL) {
    out <- lapply(piece$parts, function(k) piece$fun(c(read_checked(piece$Wp, k), list(number = k)), shared))
    if (!is.null(piece$finish)) out <- piece$finish(out, shared)
    if (!is.null(step)) step()
    out
}

# Part k of Wp, read_part()'s, through the process's store of parts
# (held_parts): while its file stays as it was when it was last read (of
# the same size and time of change, and listed with the same checksum), its
# checksum is not computed again, and a part read before, where the parts
# held take at most held_bytes, is not read again. A statistic passes over
# the parts two or three times, and a worker takes part in many
# statistics: at n = 5000 a part's checksum and reading cost as much as a
# global test on the dgCMatrix W.
read_checked <- function(Wp, k) {
    entry <- Wp$parts[k, ]
    path <- file.path(Wp$folder, entry$file)
    seen <- file.info(path, extra_cols = FALSE)[c("size", "mtime")]
    mark <- paste(entry$checksum, seen$size, format(as.numeric(seen$mtime), digits = 17))
    before <- held_parts$marks[[path]]
    if (identical(before, mark) && !is.null(held_parts$parts[[path]])) return(held_parts$parts[[path]])
    part <- read_part(Wp, k, verify = !identical(before, mark))
    held_parts$marks[[path]] <- mark
    size <- if (is.na(seen$size)) Inf else seen$size
    if (held_parts$bytes + size > held_bytes) {
        held_parts$parts <- list()
        held_parts$bytes <- 0
    }
    if (size <= held_bytes) {
        held_parts$parts[[path]] <- part
        held_parts$bytes <- held_parts$bytes + size
    }
    part
}

# The parts found whole in this process, by path: the marks of their files
# when they were (`marks`), and some of the parts themselves (`parts`, of
# `bytes` in their files).
held_parts <- new.env(parent = emptyenv())
held_parts$marks <- list()
held_parts$parts <- list()
held_parts$bytes <- 0
held_bytes <- 2^25

# The parts' rows of W as every statistic begins with them: for each point
# its row sum `r`, its number of neighbours `k` and the sum of its squared
# weights `squares`; with `self` (Gi*), its largest weight `largest` (see
# self_shares(): W in parts, as spatial_weights() builds it, has no point
# among its own neighbours, so its rows need not lose their diagonal). Checked and
# standardised by standardise_rows() for `needed` points with neighbours
# and `what`, as prepare_weights() does for any W. With X, also `WX`, the
# products W X, which take the same rows.
parts_rows <- function(Wp, needed, what, self = FALSE, X = NULL) {
    n <- Wp$n
    r <- squares <- largest <- numeric(n)
    k <- integer(n)
    WX <- if (!is.null(X)) matrix(0, n, ncol(X))
    for (row in over_parts(Wp, part_rows, list(self = self, X = X), "Rows of W in parts",
                           cost = 1 + NCOL(X))) {
        if (!is.null(X)) WX[row$rows, ] <- row$WX
        r[row$rows] <- row$r
        k[row$rows] <- row$k
        squares[row$rows] <- row$squares
        if (self) largest[row$rows] <- row$largest
    }
    check_row_sums(r)
    c(standardise_rows(r, needed, what), list(r = r, k = k, squares = squares, largest = largest, WX = WX))
}

# A part's share of parts_rows(): its rows are the columns of R.
part_rows <- function(part, shared) {
    R <- part$R
    m <- length(part$rows)
    largest <- NULL
    if (shared$self) {
        # Assigned in increasing order, the last, the largest, stays.
        largest <- numeric(m)
        by_size <- order(R@x)
        largest[rep.int(seq_len(m), diff(R@p))[by_size]] <- R@x[by_size]
    }
    r <- colSums(R)
    R@x <- R@x * R@x
    list(rows = part$rows, r = r, k = diff(R@p), squares = colSums(R), largest = largest,
         WX = if (!is.null(shared$X)) as.matrix(crossprod(part$R, shared$X)))
}

# The stand-in for W in the checks of the variables.
parts_stand_in <- function(Wp) {
    n <- Wp$n
    names <- Wp$names
    new("dgCMatrix", i = integer(0), p = integer(n + 1L), x = numeric(0), Dim = c(n, n),
        Dimnames = if (is.null(names)) list(NULL, NULL) else list(names, names))
}

# Stops for `group` with W in parts: the groups' blocks are not cut out of
# parts.
check_parts_group <- function(group) {
    if (!is.null(group)) {
        stopf("'group' is not taken with W in parts: test each group on weights in parts of its own", class = "W")
    }
}
