# weights_summary() against counts in plain R: links, neighbours, the
# points without any, the groups the links make in either direction, and
# whether the pattern is symmetric; dense and sparse alike.

# The summary by hand, from the dense matrix of links A (off the diagonal):
# groups by a walk from each point not yet reached.
plain_summary <- function(W) {
    A <- as.matrix(W) != 0
    diag(A) <- FALSE
    n <- nrow(A)
    either <- A | t(A)
    group <- rep(NA_integer_, n)
    for (s in seq_len(n)) {
        if (!is.na(group[s])) next
        reached <- s
        repeat {
            more <- setdiff(which(colSums(either[reached, , drop = FALSE]) > 0), reached)
            if (!length(more)) break
            reached <- c(reached, more)
        }
        group[reached] <- s
    }
    k <- rowSums(A)
    list(points = n, links = sum(A), isolated = which(k == 0), neighbours = k,
         group_sizes = sort(as.vector(table(group)), decreasing = TRUE), symmetric = all(A == t(A)))
}

expect_summary <- function(W) {
    s <- weights_summary(W)
    ref <- plain_summary(W)
    expect_s3_class(s, "quorvex_weights_summary")
    expect_identical(s$points, ref$points)
    expect_equal(s$links, ref$links)
    expect_equal(s$density, ref$links / (ref$points * (ref$points - 1)))
    expect_equal(unname(s$isolated), ref$isolated)
    expect_equal(unname(s$neighbours[c("min", "median", "mean", "max")]),
                 c(min(ref$neighbours), median(ref$neighbours), mean(ref$neighbours), max(ref$neighbours)))
    expect_equal(s$groups, length(ref$group_sizes))
    expect_equal(s$group_sizes, ref$group_sizes)
    expect_identical(s$symmetric, ref$symmetric)
    invisible(s)
}

test_that("the summary's counts match plain R, with islands, several groups and asymmetry", {
    set.seed(6)
    p <- matrix(runif(120), 60)
    clustered <- spatial_weights(p, 0.1)
    # A chain whose points are numbered out of order, which takes the
    # groups several rounds.
    order <- sample(30)
    chain <- matrix(0, 30, 30)
    chain[cbind(order[-30], order[-1])] <- 1
    # A point that is its own neighbour only, and one whose only link comes
    # from another point.
    odd <- rbind(c(0, 2, 0, 0, 0, 0), c(1, 0, 3, 0, 0, 0), c(0, 0, 0.7, 0, 0, 0),
                 c(4, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 5, 0))
    # A lattice, whose columns' first and last links are the vertical ones
    # only.
    lattice <- spatial_weights(expand.grid(1:6, 1:5), 1)
    # Groups {1, 3, 6} and {2, 4, 5} joined by 3 - 4 alone, which is neither
    # the first nor the last link of 3 or of 4.
    middle <- matrix(0, 6, 6)
    middle[rbind(c(1, 3), c(3, 6), c(2, 4), c(4, 5), c(3, 4))] <- 1
    middle <- middle + t(middle)
    for (W in list(clustered, chain, lattice, middle, odd, matrix(0, 4, 4), matrix(0, 1, 1))) {
        expect_summary(W)
        expect_summary(Matrix::Matrix(W, sparse = TRUE))
    }
    s <- expect_summary(clustered)
    expect_gt(s$groups, 1)
    expect_gt(length(s$isolated), 0)
    expect_false(expect_summary(chain)$symmetric)
    # The links that join groups, looked for a few entries at a time.
    old <- options(quorvex.group_entries = 5)
    on.exit(options(old), add = TRUE)
    expect_summary(clustered)
    expect_summary(middle)
})

test_that("the summary names the isolated points, prints briefly, and checks W", {
    sites <- data.frame(x = c(0, 3, 0, 6, 20), y = c(0, 4, 4, 8, 20), row.names = c("a", "b", "c", "d", "e"))
    s <- weights_summary(spatial_weights(sites, 5))
    expect_equal(s$isolated, c(e = 5L))
    out <- capture.output(print(s))
    expect_match(out[1], "Weights of 5 points: 8 links")
    expect_match(out, "1 point without neighbours: e", all = FALSE)
    expect_match(out, "2 groups of linked points; sizes 4, 1", all = FALSE)
    expect_error(weights_summary(matrix(1, 2, 3)), "'W' must be a square numeric matrix")
    expect_error(weights_summary(matrix(c(0, -1, 1, 0), 2)), "'W' has negative entries")
})
