# The summary of a weights matrix, dense or sparse, in the terms in which
# users read spdep's neighbour lists: how many links, how many neighbours a
# point, which points have none, and into how many groups the links tie
# the points. A link is a non-zero entry off the diagonal; a point's
# neighbours are the links of its row; a group is a connected component of
# the links taken in either direction.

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

weights_summary <- function(W) {
    S <- as_sparse(as_weights(W))
    n <- nrow(S)
    own <- Matrix::diag(S) != 0
    neighbours <- tabulate(S@i + 1L, n) - own
    links <- sum(neighbours)
    isolated <- which(neighbours == 0L)
    names(isolated) <- rownames(S)[isolated]
    pattern <- as(S, "nMatrix")
    pattern@Dimnames <- list(NULL, NULL)
    symmetric <- Matrix::isSymmetric(pattern)
    rm(pattern)
    sizes <- sort(tabulate(link_groups(S), n), decreasing = TRUE)
    sizes <- sizes[sizes > 0L]
    spread <- if (n > 0L) {
        q <- stats::quantile(neighbours, c(0, 0.25, 0.5, 0.75, 1), names = FALSE)
        c(min = q[1], q1 = q[2], median = q[3], mean = mean(neighbours), q3 = q[4], max = q[5])
    } else {
        c(min = NA, q1 = NA, median = NA, mean = NA, q3 = NA, max = NA)
    }
    structure(list(points = n, links = links,
                   density = if (n > 1L) links / (as.numeric(n) * (n - 1)) else NA_real_,
                   isolated = isolated, neighbours = spread, groups = length(sizes),
                   group_sizes = sizes, symmetric = symmetric),
              class = "quorvex_weights_summary")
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
    invisible(x)
}
