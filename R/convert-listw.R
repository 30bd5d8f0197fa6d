# spdep's weights list ("listw") of a weights matrix, built from W's
# compressed sparse copy with vector operations. The object is the one that
# spdep::mat2listw(W, style = style) builds through nb2listw(), attribute for
# attribute and bit for bit, without its loops over rows and its quadratic
# symmetry tests. With symmetric = TRUE the general weights are instead the
# symmetric matrix whose row standardisation W is (see symmetric_weights()),
# the form that spatialreg's fastest methods require. The list is marked as
# built with zero.policy = TRUE, as spdep marks its own from 1.3 on, whose
# functions then take its points without neighbours without being told.

# The weights of each style from the general weights (values, in row order;
# glist, the same split by rows), with nb2listw()'s arithmetic: each product
# as it forms it, each sum over the same terms in the same order with R's
# sum().
coded_weights <- function(style, values, glist, by_row, rows) {
    n <- length(glist)
    isolated <- lengths(glist) == 0L
    eff_n <- n - sum(isolated)
    if (eff_n < 1L) stopf("'W' has no positive weight: a weights list needs at least one link", class = "W")
    total <- function(v) {
        D <- sum(v)
        if (is.na(D) || !(D > 0)) stopf("the weights of 'W' sum to %s", D, class = "W")
        D
    }
    per_row <- function(factors) rep.int(factors, lengths(glist))
    comp <- NULL
    coded <- switch(style,
        W = {
            d <- vapply(glist, sum, 0)
            comp <- list(d = d)
            per_row(ifelse(d > 0, 1 / d, 0)) * values
        },
        B = values,
        C = (eff_n / total(values)) * values,
        U = (1 / total(values)) * values,
        S = {
            q <- sqrt(vapply(glist, function(g) sum(g^2), 0))
            scaled <- per_row(ifelse(q > 0, 1 / q, 0)) * values
            Q <- total(scaled)
            comp <- list(q = q, Q = Q, eff.n = eff_n)
            (eff_n / Q) * scaled
        },
        minmax = {
            # The smaller of the largest row sum and the largest column sum.
            by_column <- structure(unname(rows), levels = levels(by_row), class = "factor")
            column_sums <- vapply(split(values, by_column), sum, 0)
            (1 / min(max(vapply(glist, sum, 0)), max(column_sums))) * values
        })
    weights <- unname(split(coded, by_row))
    # nb2listw leaves the weights of points without neighbours NULL, but for
    # "minmax", whose final lapply() makes them empty vectors (and drops the
    # list's attributes).
    if (style != "minmax") weights[isolated] <- list(NULL)
    list(weights = weights, comp = comp)
}

# The symmetric matrix G whose row standardisation is W, as values along
# the links of R (the rows of W; S holds W by columns, so that entry k of S
# is the link of entry k of R the other way). If W[i, j] = G[i, j] / s[i]
# with G symmetric and s its row sums, then s[j] / s[i] = W[i, j] / W[j, i]
# on every link: s follows from W along a breadth-first tree of each
# connected set of points, up to one factor per set, chosen so that the row
# sums of G average one over the set. Every link must then agree, to
# rounding, whatever path led to its ends; each pair's two estimates are
# averaged, which makes G symmetric to the bit.
symmetric_weights <- function(R, S, pattern_symmetric) {
    n <- nrow(R)
    not_symmetric <- "'W' is not the row standardisation of a symmetric matrix: "
    if (!pattern_symmetric) {
        from <- rep.int(seq_len(n), diff(R@p))
        to <- R@i + 1L
        # Each link as a number, and its way back.
        link <- (from - 1) * n + to
        one_way <- !(((to - 1) * n + from) %in% link)
        first <- which(one_way)[1L]
        stopf("%sW[%d, %d] > 0 but W[%d, %d] = 0 (%d links go one way only); use symmetric = FALSE",
              not_symmetric, from[first], to[first], to[first], from[first], sum(one_way), class = "W")
    }
    p <- R@p
    to <- R@i + 1L
    forward <- R@x
    backward <- S@x
    row_sums <- colSums(R)
    s <- rep(NA_real_, n)
    for (root in seq_len(n)) {
        if (!is.na(s[root])) next
        s[root] <- 1
        set <- frontier <- root
        # One level of the tree at a time: the links out of the frontier
        # with weight both ways, to points not reached yet, the first link
        # to each.
        repeat {
            counts <- p[frontier + 1L] - p[frontier]
            k <- sequence(counts, from = p[frontier] + 1L)
            source <- rep.int(frontier, counts)
            keep <- forward[k] > 0 & backward[k] > 0 & is.na(s[to[k]])
            k <- k[keep]
            source <- source[keep]
            first <- !duplicated(to[k])
            if (!any(first)) break
            k <- k[first]
            frontier <- to[k]
            s[frontier] <- s[source[first]] * (forward[k] / backward[k])
            set <- c(set, frontier)
        }
        total <- mean(s[set] * row_sums[set])
        if (total > 0) s[set] <- s[set] / total
    }
    there <- forward * s[rep.int(seq_len(n), diff(p))]
    back <- backward * s[to]
    rm(to)
    values <- (there + back) / 2
    gap <- abs(there - back) / (there + back)
    rm(there, back)
    gap[values == 0] <- 0
    worst <- which.max(gap)
    if (length(worst) && 2 * gap[worst] > 1e-8) {
        from <- findInterval(worst - 1L, p, left.open = FALSE, rightmost.closed = FALSE)
        stopf("%saround a cycle through W[%d, %d] the ratios W[i, j] / W[j, i] disagree by %.2g; use symmetric = FALSE",
              not_symmetric, from, R@i[worst] + 1L, 2 * gap[worst], class = "W")
    }
    values
}

as_listw <- function(W, style = "W", symmetric = FALSE) {
    # A weights list is already what is asked for, unless another coding
    # is; a neighbours list, or a weights list to code again, stands for
    # its matrix.
    as_given <- missing(style)
    style <- check_choice(style, c("W", "B", "C", "U", "S", "minmax", "M"), "style", partial = FALSE)
    symmetric <- check_flag(symmetric, "symmetric")
    if (inherits(W, "listw") && as_given && !symmetric) return(W)
    if (!requireNamespace("spdep", quietly = TRUE)) {
        stopf("as_listw() makes weights lists for the spdep package, which is not installed: %s",
              "install.packages(\"spdep\")")
    }
    call <- match.call()
    W <- as_weights(W)
    check_weights_shape(W)
    n <- nrow(W)
    if (n == 0L) stopf("'W' has no rows: a weights list needs at least one point", class = "W")

    # By columns and by rows: the rows of W are the columns of t(S). Where
    # the pattern is symmetric, entry k of t(S) is W[i, j] and entry k of S
    # is W[j, i], the same link the other way.
    S <- as_sparse(W)
    R <- t(S)
    rows <- R@i + 1L
    counts <- diff(R@p)
    pattern_symmetric <- same_pattern(R, S)
    values <- R@x
    reverse <- if (pattern_symmetric) S@x
    if (symmetric) {
        # Both ways of a pair get the same value, to the bit.
        values <- symmetric_weights(R, S, pattern_symmetric)
        reverse <- values
    }
    rm(S)

    by_row <- structure(rep.int(seq_len(n), counts), levels = as.character(seq_len(n)),
                        class = "factor")
    isolated <- counts == 0L
    region_id <- row.names(W)
    if (is.null(region_id)) region_id <- as.character(seq_len(n))

    # A dense W with column names gives named neighbour vectors in spdep.
    if (is.matrix(W) && !is.null(colnames(W))) names(rows) <- colnames(W)[rows]
    neighbours <- unname(split(rows, by_row))
    neighbours[isolated] <- list(0L)
    class(neighbours) <- "nb"
    attr(neighbours, "region.id") <- region_id
    attr(neighbours, "call") <- NA
    attr(neighbours, "sym") <- pattern_symmetric

    listw <- function(style, weights) {
        structure(list(style = style, neighbours = neighbours, weights = weights),
                  class = c("listw", "nb"), region.id = region_id, call = call, zero.policy = TRUE)
    }
    glist <- unname(split(values, by_row))
    if (style == "M") {
        weights <- glist
        weights[isolated] <- list(NULL)
        attr(weights, "mode") <- "unknown"
        return(listw("M", weights))
    }
    coded <- coded_weights(style, values, glist, by_row, rows)
    weights <- coded$weights
    if (style != "minmax") {
        attr(weights, "mode") <- "general"
        attr(weights, "glist") <- glist
        attr(weights, "glistsym") <- if (pattern_symmetric) {
            d <- if (length(values)) max(abs(values - reverse)) else 0
            structure(d == 0, d = d)
        } else {
            structure(FALSE, d = Inf)
        }
        attr(weights, style) <- TRUE
        if (!is.null(coded$comp)) attr(weights, "comp") <- coded$comp
    }
    listw(style, weights)
}
