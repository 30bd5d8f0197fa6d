# The summary of a weights matrix, dense or sparse, in the terms in which
# users read spdep's neighbour lists: how many links, how many neighbours a
# point, which points have none, and into how many groups the links tie
# the points. A link is a non-zero entry off the diagonal; a point's
# neighbours are the links of its row; a group is a connected component of
# the links taken in either direction. The user's groups (the samples that
# spatial_weights(group = ) keeps apart) are another thing: a given group,
# whose points, links and islands are counted apart, with the links that
# join two given groups, which a W built with them has none of.

# The group of each of n points, as the smallest point of its group, for
# the links u[e] - v[e], from the groups `label` found so far. Each round
# hooks the group of one end of every link that joins two groups onto the
# smaller of the two, then lets every point take the group of its group
# until none changes, so that all labels are roots again; the links within
# a group are dropped as they appear. The rounds are few, each a pass over
# the remaining links.
merge_groups <- function(label, u, v) {
    repeat {
        lu <- label[u]
        lv <- label[v]
        across <- lu != lv
        if (!any(across)) break
        u <- u[across]
        v <- v[across]
        lu <- lu[across]
        lv <- lv[across]
        label[pmax(lu, lv)] <- pmin(lu, lv)
        repeat {
            up <- label[label]
            if (identical(up, label)) break
            label <- up
        }
    }
    label
}

# The groups of the points of a sparse S, linked by its entries in either
# direction. The links of each column to its first and last rows come
# first, two a point, which ties most points into their groups already;
# then, a block of about tuning("group_entries") entries at a time, the few
# links that still join two groups, so that no vector of all the links is
# made.
link_groups <- function(S) {
    n <- nrow(S)
    p <- S@p
    filled <- which(diff(p) > 0L)
    label <- merge_groups(seq_len(n), c(filled, filled),
                          c(S@i[p[filled] + 1L], S@i[p[filled + 1L]]) + 1L)
    if (p[n + 1L] == 0L) return(label)
    # Each block starts at the column of every tuning("group_entries")-th
    # entry.
    starts <- unique(findInterval(seq(0, p[n + 1L] - 1, by = tuning("group_entries")), p))
    ends <- c(starts[-1L] - 1L, n)
    joining <- lapply(seq_along(starts), function(b) {
        columns <- starts[b]:ends[b]
        entries <- seq.int(p[starts[b]] + 1, length.out = p[ends[b] + 1L] - p[starts[b]])
        u <- S@i[entries] + 1L
        v <- rep.int(columns, diff(p[c(columns, ends[b] + 1L)]))
        across <- label[u] != label[v]
        list(u = u[across], v = v[across])
    })
    merge_groups(label, unlist(lapply(joining, `[[`, "u")), unlist(lapply(joining, `[[`, "v")))
}

weights_summary <- function(W, group = NULL) {
    if (inherits(W, "weights_parts")) return(parts_summary(W, group))
    S <- as_sparse(as_weights(W))
    n <- nrow(S)
    if (!is.null(group)) group <- check_group(group, n, rownames(S), "W", columns = FALSE)
    own <- Matrix::diag(S) != 0
    neighbours <- tabulate(S@i + 1L, n) - own
    pattern <- as(S, "nMatrix")
    pattern@Dimnames <- list(NULL, NULL)
    symmetric <- Matrix::isSymmetric(pattern)
    rm(pattern)
    summary <- summary_fields(n, neighbours, rownames(S), symmetric, link_groups(S))
    if (!is.null(group)) summary <- c(summary, given_groups(group, neighbours, function(visit) for_entries(S, visit)))
    structure(summary, class = "quorvex_weights_summary")
}

# The summary of weights in parts, read part by part: a point's neighbours
# are the entries of its row, the pattern is symmetric where each point's
# row and column have the same entries, and the groups are merged with the
# links of each part's rows in turn.
parts_summary <- function(Wp, group = NULL) {
    n <- Wp$n
    if (!is.null(group)) group <- check_group(group, n, Wp$names, "W", columns = FALSE)
    neighbours <- integer(n)
    label <- seq_len(n)
    symmetric <- TRUE
    for (k in seq_len(part_count(Wp))) {
        part <- read_part(Wp, k)
        R <- part$R
        column <- rep.int(part$rows, diff(R@p))
        neighbours[part$rows] <- diff(R@p) - tabulate(match(column[R@i + 1L == column], part$rows), length(part$rows))
        symmetric <- symmetric && identical(R@p, part$C@p) && identical(R@i, part$C@i)
        label <- merge_groups(label, column, R@i + 1L)
    }
    summary <- summary_fields(n, neighbours, Wp$names, symmetric, label)
    if (!is.null(group)) {
        summary <- c(summary, given_groups(group, neighbours, function(visit) {
            for (k in seq_len(part_count(Wp))) {
                C <- read_part(Wp, k, rows = FALSE)
                visit(C$C@i + 1L, rep.int(C$rows, diff(C$C@p)))
            }
        }))
    }
    structure(summary, class = "quorvex_weights_summary")
}

# The fields of the summary of n points with their neighbours, their
# names, whether the pattern is symmetric and the group of each point.
summary_fields <- function(n, neighbours, names, symmetric, label) {
    links <- sum(neighbours)
    isolated <- which(neighbours == 0L)
    names(isolated) <- names[isolated]
    sizes <- sort(tabulate(label, n), decreasing = TRUE)
    sizes <- sizes[sizes > 0L]
    spread <- if (n > 0L) {
        q <- stats::quantile(neighbours, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
        c(min = q[1], q1 = q[2], median = q[3], mean = mean(neighbours), q3 = q[4], max = q[5])
    } else {
        c(min = NA, q1 = NA, median = NA, mean = NA, q3 = NA, max = NA)
    }
    list(points = n, links = links,
         density = if (n > 1L) links / (as.numeric(n) * (n - 1)) else NA_real_,
         isolated = isolated, neighbours = spread, groups = length(sizes),
         group_sizes = sizes, symmetric = symmetric)
}

# The points, links and islands (points without neighbours) of each given
# group, as the data frame by_group of a row per group in the order of its
# levels, and links_across, the links that join two given groups; `entries`
# calls its argument visit(u, v) on blocks of the stored entries of W, rows
# u and columns v.
given_groups <- function(group, neighbours, entries) {
    index <- as.integer(group)
    k <- nlevels(group)
    within <- numeric(k)
    across <- 0
    entries(function(u, v) {
        same <- index[u] == index[v]
        within <<- within + tabulate(index[v[same & u != v]], k)
        across <<- across + sum(!same)
    })
    list(by_group = data.frame(group = levels(group), points = tabulate(index, k), links = within,
                               islands = tabulate(index[neighbours == 0L], k), stringsAsFactors = FALSE),
         links_across = across)
}

# Calls visit(u, v) on the stored entries of S, rows u and columns v, a
# block of about tuning("group_entries") entries at a time, so that no
# vector of all the entries is made.
for_entries <- function(S, visit) {
    n <- ncol(S)
    p <- S@p
    if (n == 0L || p[n + 1L] == 0L) return(invisible())
    starts <- unique(findInterval(seq(0, p[n + 1L] - 1, by = tuning("group_entries")), p))
    ends <- c(starts[-1L] - 1L, n)
    for (b in seq_along(starts)) {
        columns <- starts[b]:ends[b]
        entries <- seq.int(p[starts[b]] + 1, length.out = p[ends[b] + 1L] - p[starts[b]])
        visit(S@i[entries] + 1L, rep.int(columns, diff(p[c(columns, ends[b] + 1L)])))
    }
    invisible()
}

# Up to `most` values, then how many more.
listed <- function(values, most) {
    shown <- paste(utils::head(values, most), collapse = ", ")
    if (length(values) > most) shown <- sprintf("%s and %d more", shown, length(values) - most)
    shown
}

print.quorvex_weights_summary <- function(x, ...) {
    cat(sprintf("Weights of %d points: %s links (%s of the pairs), %s pattern\n", x$points,
                format(x$links, big.mark = ","), if (is.na(x$density)) "none" else
                    sprintf("%.3g %%", 100 * x$density), if (x$symmetric) "symmetric" else "asymmetric"))
    if (x$points > 0L) {
        s <- x$neighbours
        cat(sprintf("Neighbours a point: min %g, quartiles %g, %g, %g, mean %.3g, max %g\n",
                    s[["min"]], s[["q1"]], s[["median"]], s[["q3"]], s[["mean"]], s[["max"]]))
    }
    if (length(x$isolated)) {
        which <- if (is.null(names(x$isolated))) x$isolated else names(x$isolated)
        cat(sprintf("%d %s without neighbours: %s\n", length(x$isolated),
                    if (length(x$isolated) == 1L) "point" else "points", listed(which, 10L)))
    }
    cat(sprintf("%d %s; sizes %s\n", x$groups, if (x$groups == 1L) "group" else "groups of linked points",
                listed(x$group_sizes, 10L)))
    if (!is.null(x$by_group)) {
        b <- x$by_group
        cat(sprintf("By the %d given groups (points, links, islands):\n", nrow(b)))
        shown <- utils::head(b, 10L)
        cat(sprintf("  %s: %d, %s, %d\n", shown$group, shown$points, prettyNum(shown$links, big.mark = ","),
                    shown$islands), sep = "")
        if (nrow(b) > 10L) cat(sprintf("  and %d more groups\n", nrow(b) - 10L))
        if (x$links_across > 0) {
            cat(sprintf("%s links join points of different given groups\n", format(x$links_across, big.mark = ",")))
        }
    }
    invisible(x)
}
