# The correlogram: Moran's I or Geary's C of one or many variables at a
# sequence of thresholds, tested by moran_test() or geary_test() for all
# the variables at once, the p-values then adjusted over all rows together.
# The routine is called once, for the sparse W of the largest threshold;
# the W of a smaller one holds the links of that W within it. Its rows are
# the largest W's rows, cut, and the tests standardise them again, so that
# the statistics are those of the W that spatial_weights() builds at that
# threshold, to rounding. Which links are within a threshold is the
# routine's to say: a link whose distance, as R computes it, lies within
# 2^-40 of the threshold is given to the routine, with the others as close.
# The points are read once (as_points()), for the distances of the links and
# for the W.

check_statistic <- function(statistic) {
    check_choice(statistic[1L], c("moran", "geary"), "statistic", last = " and ")
}

check_thresholds <- function(thresholds) {
    if (!is.numeric(thresholds) || length(thresholds) == 0L || anyNA(thresholds)) {
        stopf("'thresholds' must be a vector of numbers, or of lengths with units, without NA")
    }
    thresholds
}

# The distance of each link of the sparse W between the points X, summed
# axis by axis.
link_distances <- function(W, X) {
    row <- W@i + 1L
    column <- rep.int(seq_len(ncol(W)), diff(W@p))
    squares <- 0
    for (a in seq_len(ncol(X))) squares <- squares + (X[row, a] - X[column, a])^2
    sqrt(squares)
}

# Which links of W, at the distances d between the points X, are within
# the plain threshold t for the routine: those well within it by d, and
# those near it (or whose d overflowed or underflowed) as the routine
# links them among the points they join.
links_within <- function(W, X, d, t) {
    unsure <- which(!(d > 0 & is.finite(d)) | abs(d - t) <= 2^-40 * t)
    within <- d <= t
    within[unsure] <- FALSE
    if (length(unsure) == 0L) return(within)
    row <- W@i[unsure] + 1L
    column <- findInterval(unsure - 1L, W@p)
    ends <- sort(unique(c(row, column)))
    near <- routine_links(X[ends, , drop = FALSE], t)
    m <- length(ends)
    # Each link as one number, its column and row in `near`.
    key <- function(r, c) (c - 1) * m + r - 1
    linked <- key(near@i + 1L, rep.int(seq_len(m), diff(near@p)))
    within[unsure] <- key(match(row, ends), match(column, ends)) %in% linked
    within
}

correlogram <- function(x, points, thresholds, statistic = c("moran", "geary"), p.adjust = "holm",
                        alternative = "greater", randomisation = TRUE, group = NULL) {
    statistic <- check_statistic(statistic)
    method <- check_p_adjust(p.adjust)
    alternative <- check_alternative(alternative)
    randomisation <- check_flag(randomisation, "randomisation")
    thresholds <- check_thresholds(thresholds)
    if (!is.matrix(x) && !is.data.frame(x)) {
        if (!is.numeric(x)) stopf("'x' must be a numeric vector, matrix or data frame", class = "x")
        x <- stats::setNames(data.frame(as.vector(x)), deparse1(substitute(x)))
    }
    taken <- group_column(points, group, name = "points")
    points <- as_points(taken$x, "points")
    X <- points$coords
    n <- nrow(X)
    if (nrow(x) != n) stopf("'x' has %d rows but 'points' has %d points", nrow(x), n, class = "x")
    plain <- vapply(seq_along(thresholds), function(i) points$threshold(thresholds[i]), 0)
    largest <- which.max(plain)
    W <- build_weights(points, thresholds[largest], sparse = TRUE, group = taken$group)
    # With groups, a curve per group: each threshold's tests are those of
    # each group alone (moran_test(group = )), and a threshold is tested
    # where every group has the points with neighbours it needs.
    group <- if (!is.null(taken$group)) check_group(taken$group, n, points$ids, "points")
    d <- link_distances(W, X)
    test <- switch(statistic, moran = moran_test, geary = geary_test)
    needed <- if (randomisation) 4L else 2L
    unit <- if (inherits(thresholds, "units")) units::deparse_unit(thresholds)
    # A threshold's tests take as long as the build at many points: each is a
    # step of progress, as the batches of the build are.
    step <- local_steps(job_progress(length(plain), "Correlogram", least = 1L), length(plain), environment())
    rows <- lapply(seq_along(plain), function(k) {
        within <- if (k == largest) rep(TRUE, length(d)) else links_within(W, X, d, plain[k])
        # W's slots replaced, which spares the check of a new matrix.
        Wk <- W
        Wk@i <- W@i[within]
        Wk@p <- c(0L, cumsum(within))[W@p + 1L]
        Wk@x <- W@x[within]
        linked <- tabulate(Wk@i + 1L, n) > 0L
        if (is.null(group)) {
            res <- if (sum(linked) >= needed) test(x, Wk, alternative = alternative, randomisation = randomisation)
            links <- length(Wk@x) / n
        } else {
            codes <- as.integer(group)
            res <- if (all(tabulate(codes[linked], nlevels(group)) >= needed)) {
                test(x, Wk, alternative = alternative, randomisation = randomisation, group = group)
            }
            # The links a point of each group, a row each of group and variable.
            links <- rep(tabulate(codes[Wk@i + 1L], nlevels(group)) / tabulate(codes, nlevels(group)),
                         each = ncol(x))
        }
        if (!is.null(step)) step()
        list(links = links, res = res)
    })
    tested <- Filter(function(r) !is.null(r$res), rows)
    if (length(tested) == 0L) {
        stopf("no threshold leaves the %d points with neighbours that %s needs",
              needed, if (statistic == "moran") "Moran's I" else "Geary's C")
    }
    template <- tested[[1L]]$res
    template <- template[setdiff(names(template), c("group", "variable", "p.adjusted"))]
    untested <- vapply(rows, function(r) is.null(r$res), NA)
    if (any(untested)) {
        warnf("fewer than %d points%s have neighbours at the thresholds %s: their rows are NA",
              needed, if (is.null(group)) "" else " of a group", name_list(format(thresholds[untested])),
              class = "neighbours")
    }
    variables <- tested[[1L]]$res$variable
    groups <- tested[[1L]]$res$group
    given <- as.vector(thresholds)
    out <- do.call(rbind, lapply(seq_along(rows), function(i) {
        res <- rows[[i]]$res
        values <- if (is.null(res)) {
            template[] <- NA_real_
            template
        } else {
            res[names(template)]
        }
        frame <- data.frame(variable = variables, threshold = given[i], links = rows[[i]]$links, values,
                            stringsAsFactors = FALSE, check.names = FALSE)
        if (is.null(groups)) frame else cbind(group = groups, frame)
    }))
    out$p.adjusted <- stats::p.adjust(out$p.value, method)
    rownames(out) <- NULL
    structure(out, class = c("quorvex_correlogram", "data.frame"), statistic = statistic, unit = unit,
              p.adjust = method)
}
