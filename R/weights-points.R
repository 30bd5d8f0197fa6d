# The R face of the weights. rcpp_spatial_weights() hands both arguments
# unchanged to the registered routine, which converts and checks them itself,
# so the errors a user sees are those of the compiled code (see
# ?rcpp_spatial_weights). spatial_weights() meets users' data where it lives:
# as_points() (points.R) reads them into a coordinate matrix, point ids and
# the function that makes a plain threshold in the coordinates' units, and
# build_weights() makes W of them. With a group per point (several tissue
# sections, regions or years at once) W is block-diagonal: each group's W
# is made alone, as the routine makes it of those points, and the blocks
# are put in place in the user's order of the points.

rcpp_spatial_weights <- function(coords, threshold) {
    .Call(`_quorvex_rcpp_spatial_weights`, coords, threshold)
}

# ---- W of the coordinates -----------------------------------------------

# Warns when W, dense or sparse, has no link although it has two points or
# more: most often a threshold in other units than the coordinates'. Of a
# dense W the first columns, about 2^16 entries (512 kB), are read first,
# where a W with links seldom fails to show one, and only then the largest
# entry of all, which takes a pass over W without a temporary. A NaN entry
# is a link too: the weight of two points so close that it overflows. A
# sparse W stores its links alone.
warn_no_neighbours <- function(W, described) {
    n <- ncol(W)
    if (n < 2L) return(invisible(W))
    any_link <- function(v) anyNA(v) || max(v) > 0
    linked <- if (is.matrix(W)) {
        any_link(W[, seq_len(min(n, max(1L, 2^16 %/% n)))]) || any_link(W)
    } else {
        length(W@x) > 0L
    }
    if (!linked) {
        warnf("no point has a neighbour within the threshold of %s: every weight is zero", described,
              class = "neighbours")
    }
    invisible(W)
}

# The most entries that a dense W can hold: the routine sizes its matrix
# with Armadillo's 32-bit words (at most 2^32 - 1 entries, so 65535 points),
# which is also well below the longest vector of R (2^52 - 1).
dense_entries <- 2^32 - 1

# Stops, before anything is allocated, when the dense W of n points could
# not be made.
check_dense_size <- function(n) {
    entries <- as.numeric(n)^2
    if (entries > dense_entries) {
        stopf(paste0("the dense W of %d points would need 8 n^2 = %.4g bytes (%.1f GB) and would hold ",
                     "n^2 = %.4g entries, more than the 2^32 - 1 that a dense W can hold (65535 points): ",
                     "use sparse = TRUE"), n, 8 * entries, 8 * entries / 1e9, entries, class = "size")
    }
    invisible(n)
}

# Warns when a finite threshold reaches across all of at least ten points
# (at least the diagonal of the box that holds them), so that every point
# is a neighbour of every other: most often a threshold in other units than
# the coordinates' (a few points all near each other are common enough).
# Coordinates read without a coordinate reference system that look like
# longitude and latitude (two axes within [-180, 360] x [-90, 90]) and a
# threshold twice their extent or more most often mean metres or
# kilometres meant on degrees, which is said instead.
warn_reach <- function(points, plain, described) {
    coords <- points$coords
    if (!is.finite(plain) || ncol(coords) == 0L) return(invisible())
    placed <- column_extent(coords)
    if (placed$count < 10L) return(invisible())
    low <- placed$low
    high <- placed$high
    extent <- sqrt(sum((high - low)^2))
    if (!(extent > 0 && plain >= extent)) return(invisible())
    degrees <- !points$sphere && is.null(points$unit) && ncol(coords) == 2L &&
        low[1] >= -180 && high[1] <= 360 && low[2] >= -90 && high[2] <= 90
    if (degrees && plain >= 2 * extent) {
        warnf(paste0("the coordinates of '%s' look like longitude and latitude, and the threshold of %s is ",
                     "far larger than their extent (%.4g): plain coordinates are measured in their own units, ",
                     "degrees here; for distances along the Earth give an sf object with a geographic CRS, ",
                     "such as sf::st_as_sf(%s, coords = 1:2, crs = 4326)"),
              points$name, described, extent, points$name)
    } else {
        warnf(paste0("the threshold of %s reaches across all the points of '%s' (the diagonal of their extent ",
                     "is %.4g): every point is a neighbour of every other; is it in the coordinates' units?"),
              described, points$name, extent)
    }
}

# The size of a number of bytes, for a message.
bytes_text <- function(bytes) {
    if (bytes >= 1e9) sprintf("%.1f GB", bytes / 1e9)
    else if (bytes >= 1e6) sprintf("%.0f MB", bytes / 1e6)
    else sprintf("%.0f kB", bytes / 1e3)
}

# What the session has been told once already.
told <- new.env(parent = emptyenv())

# Tells once a session, when a dense W takes more than
# tuning("dense_note_bytes") and the sparse one would take a tenth of that
# or less, that sparse = TRUE gives the same weights in that much. The
# links are estimated from up to 64 columns spread over W, a copy of 64
# columns' size.
note_sparse <- function(W) {
    n <- ncol(W)
    dense <- 8 * as.numeric(n)^2
    if (dense <= tuning("dense_note_bytes") || isTRUE(told$sparse)) return(invisible(W))
    columns <- unique(round(seq(1, n, length.out = min(n, 64L))))
    per_point <- sum(W[, columns] != 0, na.rm = TRUE) / length(columns)
    sparse <- 12 * per_point * n + 4 * (n + 1)
    if (sparse <= dense / 10) {
        told$sparse <- TRUE
        messagef(paste0("the dense W of %d points takes %s; with about %.3g neighbours a point the sparse one ",
                        "would take about %s: sparse = TRUE gives the same weights (said once a session)"),
                 n, bytes_text(dense), per_point, bytes_text(sparse))
    }
    invisible(W)
}

# W of read points (see as_points()), dense or sparse. The threshold is
# checked first, then `sparse`, then the groups, then the size of a dense
# W; `reach` says whether to warn of a threshold that links every pair
# (spatial_weights() does, the correlogram, whose largest threshold may
# well, does not). The dense W is the routine's, with the ids as both
# dimnames: set on the value of .Call itself, they do not make R copy W.
# With sparse = TRUE the same W comes as a "dgCMatrix", from calls of the
# routine on windows of space (weights-sparse-*.R), told which points have
# finite coordinates. With `group` (a value per point, see check_group())
# each group's W is made of its points alone and W holds them as blocks;
# the warnings are those of all the points, given once.
build_weights <- function(points, threshold, sparse, reach = FALSE, group = NULL) {
    plain <- points$threshold(threshold)
    check_flag(sparse, "sparse")
    coords <- points$coords
    if (!is.null(group)) group <- check_group(group, nrow(coords), points$ids, points$name)
    if (!sparse) check_dense_size(nrow(coords))
    unplaced <- unplaced_points(coords, "they have no neighbours; drop them before computing the weights and testing")
    described <- threshold_text(threshold, points$unit_text)
    if (reach) warn_reach(points, plain, described)
    if (!is.null(group)) {
        members <- split(seq_len(nrow(coords)), group)
        W <- if (sparse) grouped_sparse(points, plain, members, unplaced)
             else grouped_dense(coords, plain, members)
        warn_no_neighbours(W, described)
        if (!sparse) {
            note_sparse(W)
            if (!is.null(points$ids)) dimnames(W) <- list(points$ids, points$ids)
        }
        return(W)
    }
    if (sparse) {
        # The finite points go down as an argument alone, so that they are
        # dropped once the calls are planned.
        W <- build_sparse_weights(coords, plain, points$ids, points$sphere, which(!unplaced))
        return(warn_no_neighbours(W, described))
    }
    W <- .Call(`_quorvex_rcpp_spatial_weights`, coords, plain)
    warn_no_neighbours(W, described)
    note_sparse(W)
    if (!is.null(points$ids)) dimnames(W) <- list(points$ids, points$ids)
    W
}

# ---- W of groups of points -----------------------------------------------

# `members`: the indices of each group's points, in increasing order. A
# group's W depends only on its own points, so the routine's W of them is
# their block of W, to the bit.

# The dense W: zeros, with each group's block in place.
grouped_dense <- function(coords, plain, members) {
    n <- nrow(coords)
    W <- matrix(0, n, n)
    for (m in members) W[m, m] <- .Call(`_quorvex_rcpp_spatial_weights`, coords[m, , drop = FALSE], plain)
    W
}

# The sparse W, from the groups' columns (group_columns()): as each group's
# points keep their order in W, a column of a group's W is a column of W
# with its rows renumbered, so its entries are copied straight to where
# that column starts in W, without a dense matrix or a sort. The numbers of
# links of all columns come first, to place the columns; then each set's
# entries, read (from its worker's drop, where it left them) one set at a
# time. Where every set is a run of consecutive points (sections given as
# runs of rows), W's entries are the sets' in the order of their runs, and
# are joined at once.
grouped_sparse <- function(points, plain, members, unplaced) {
    n <- nrow(points$coords)
    sets <- group_columns(points$coords, plain, points$sphere, members, unplaced)
    # The workers' drops are removed once read, or here should W not be made.
    drops <- unlist(lapply(sets, `[[`, "file"))
    on.exit(unlink(drops))
    columns <- lapply(sets, function(set) unlist(members[set$groups], use.names = FALSE))
    counts <- integer(n)
    for (k in seq_along(sets)) counts[columns[[k]]] <- sets[[k]]$counts
    if (sum(as.numeric(counts)) > tuning("link_limit")) stop_links(n, sum(as.numeric(counts)))
    p <- c(0L, cumsum(counts))
    firsts <- vapply(columns, function(m) m[1L], 0L)
    runs <- all(vapply(columns, function(m) m[length(m)] - m[1L] + 1L == length(m), NA))
    if (runs) {
        taken <- lapply(sets[order(firsts)], take_result)
        sets <- NULL
        i <- unlist(lapply(taken, `[[`, "i"), use.names = FALSE)
        x <- unlist(lapply(taken, `[[`, "x"), use.names = FALSE)
        if (is.null(i)) i <- integer(0)
        if (is.null(x)) x <- numeric(0)
    } else {
        i <- integer(p[n + 1L])
        x <- numeric(p[n + 1L])
        for (k in seq_along(sets)) {
            set <- take_result(sets[[k]])
            sets[k] <- list(NULL)
            m <- columns[[k]]
            own <- set$counts
            of <- rep.int(seq_along(m), own)
            at <- p[m[of]] + seq_along(set$x) - c(0L, cumsum(own))[of]
            i[at] <- set$i
            x[at] <- set$x
        }
    }
    dimnames <- if (is.null(points$ids)) list(NULL, NULL) else list(points$ids, points$ids)
    methods::new("dgCMatrix", i = i, p = p, x = x, Dim = c(n, n), Dimnames = dimnames)
}

# About the work of a point in the build of a group's W, in the units of
# part_work (pairs of points that share a cell): a point at some tens of
# neighbours shares its cell with some tens of others.
group_point_work <- 64

# The columns of the groups' sparse W, in sets of groups (see
# group_set()); each group's W is made of its points alone, so that no call
# of the routine spans two groups and each block has the bits of its group
# alone. Without a plan of several workers, one group after another here.
# Under one, the groups of at most a worker's share of the points go to the
# workers in runs of consecutive groups of about equal numbers of points, a
# few runs a worker (parts_per_worker) but none of less than part_work of
# work (split_units()), each worker making its run's W one group after
# another (within a worker the plan is sequential) and leaving their
# entries in its drop (hand_result(), plan-futures.R); a larger group is
# made here, its parts of space shared among the workers as those of any W
# (build_sparse_weights()).
group_columns <- function(coords, plain, sphere, members, unplaced) {
    piece <- function(groups) {
        list(groups = groups, members = members[groups],
             coords = lapply(members[groups], function(m) coords[m, , drop = FALSE]),
             finite = lapply(members[groups], function(m) which(!unplaced[m])))
    }
    shared <- list(threshold = plain, sphere = sphere)
    here <- function(groups) lapply(groups, function(g) group_set(piece(g), shared, NULL, function() NULL))
    workers <- plan_workers()
    if (workers <= 1L || length(members) < 2L) return(here(seq_along(members)))
    sizes <- unname(lengths(members))
    large <- which(sizes > sum(sizes) / workers)
    small <- which(sizes <= sum(sizes) / workers)
    runs <- lapply(split_units(sizes[small] * group_point_work, workers * tuning("parts_per_worker"),
                               tuning("part_work")), function(r) small[r])
    if (length(runs) <= 1L) return(here(seq_along(members)))
    box <- list2env(list(pieces = lapply(runs, piece)), parent = emptyenv())
    progress <- job_progress(length(runs), "Sparse weights of groups", least = 1L)
    sets <- here(large)
    # The workers draw no random numbers for W, but what they load may.
    sent <- send_pieces(box, group_set, shared, progress, watch = "run of groups of the sparse W", seed = NULL)
    c(sets, sent$results)
}

# A set of groups' columns of W, made of a piece (its groups, and their
# points' indices in W, coordinates and finite points), here or in a
# worker: the groups, the number of links of each column, and the entries'
# 0-based rows in W and weights, group after group, column after column.
# check() is called between the groups.
group_set <- function(piece, shared, step, check) {
    made <- lapply(seq_along(piece$groups), function(k) {
        check()
        B <- build_sparse_weights(piece$coords[[k]], shared$threshold, NULL, shared$sphere, piece$finite[[k]])
        m <- piece$members[[k]]
        rows <- if (m[length(m)] - m[1L] + 1L == length(m)) B@i + (m[1L] - 1L) else m[B@i + 1L] - 1L
        list(counts = diff(B@p), i = rows, x = B@x)
    })
    field <- function(name) {
        if (length(made) == 1L) made[[1L]][[name]] else unlist(lapply(made, `[[`, name), use.names = FALSE)
    }
    set <- list(groups = piece$groups, counts = field("counts"), i = field("i"), x = field("x"))
    if (!is.null(step)) step()
    set
}

# ---- One method per kind of input ---------------------------------------

# Each reads the points (points.R) and builds their W; a method of its own
# keeps the kinds of input that spatial_weights() takes in its usage. Only
# a data frame takes `coords`; `group` may name a column of a data frame or
# an sf layer, which is then no coordinate. With `parts` W is built as
# files in a folder (parts-0-build.R), and what comes back is their
# manifest.
spatial_weights <- function(x, threshold, sparse = FALSE, coords = NULL, group = NULL, parts = NULL,
                            resume = FALSE, overwrite = FALSE) {
    UseMethod("spatial_weights")
}

spatial_weights.default <- function(x, threshold, sparse = FALSE, coords = NULL, group = NULL, parts = NULL,
                                    resume = FALSE, overwrite = FALSE) {
    taken <- group_column(x, group, coords)
    weights_of(as_points(taken$x, coords = coords), threshold, sparse, taken$group, parts, resume, overwrite)
}

# W of the points read by a method, or with `parts` the manifest of W built
# in parts.
weights_of <- function(points, threshold, sparse, group, parts, resume, overwrite) {
    if (!is.null(parts) && !isFALSE(parts)) {
        if (!is.null(group)) stopf("'parts' and 'group' cannot be given together")
        if (!isFALSE(sparse)) stopf("'parts' and 'sparse' cannot be given together: weights in parts are sparse")
        return(build_parts(points, threshold, parts, resume, overwrite))
    }
    build_weights(points, threshold, sparse, reach = TRUE, group = group)
}
spatial_weights.numeric <- spatial_weights.default
spatial_weights.matrix <- spatial_weights.default
spatial_weights.array <- spatial_weights.default
spatial_weights.data.frame <- spatial_weights.default
spatial_weights.sf <- spatial_weights.default
spatial_weights.sfc <- spatial_weights.default
