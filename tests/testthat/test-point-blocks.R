# The checks that go through the points a block of rows at a time: the same
# flags and extents as over all rows at once, whatever the blocks' edges.

test_that("unplaced rows and column extents do not depend on the blocks", {
    skip_on_memcheck()
    set.seed(3)
    X <- matrix(runif(90, -5, 5), 30, 3, dimnames = list(sprintf("p%d", 1:30), c("x", "y", "z")))
    # Missing and infinite values on the first, last and edge rows of blocks of 7.
    X[cbind(c(1, 7, 8, 14, 30), c(1, 3, 2, 1, 3))] <- c(NA, Inf, NaN, -Inf, NA)
    X[15, ] <- 1e6
    X[22, ] <- -1e6
    unplaced <- rowSums(!is.finite(X)) > 0
    placed <- X[!unplaced, , drop = FALSE]
    for (block in c(1L, 7L, 29L, 30L, 65536L)) {
        expect_identical(quorvex:::unplaced_rows(X, block), unplaced)
        expect_identical(quorvex:::column_extent(X, block = block),
                         list(low = unname(apply(placed, 2L, min)), high = unname(apply(placed, 2L, max)),
                              count = nrow(placed)))
        expect_identical(quorvex:::column_extent(placed, FALSE, block)$low, unname(apply(placed, 2L, min)))
    }
    none <- X[0, , drop = FALSE]
    expect_identical(quorvex:::unplaced_rows(none), rowSums(!is.finite(none)) > 0)
    expect_identical(quorvex:::column_extent(none), list(low = rep(Inf, 3), high = rep(-Inf, 3), count = 0L))
})
