# W past one sparse matrix: with the link limit tuned below W's links, the
# statistics still run on W in parts (no step of theirs joins the parts
# into one matrix) and give the results of the dgCMatrix W built without
# the limit.

skip_on_memcheck()

test_that("the statistics run on parts holding more links than one sparse matrix may", {
    set.seed(71)
    x <- matrix(runif(2 * 600), ncol = 2)
    v <- cbind(trend = x[, 1] + rnorm(600, sd = 0.2), noise = rnorm(600))
    W <- spatial_weights(x, 0.07, sparse = TRUE)
    with_tuning(list(link_limit = length(W@x) - 1, part_points = 150), {
        Wp <- spatial_weights(x, 0.07, parts = TRUE)
        expect_gt(quorvex:::part_count(Wp), 3L)
        expect_equal(moran_test(v, Wp), moran_test(v, W), tolerance = 1e-12)
        set.seed(5)
        on_parts <- local_moran(v[, "trend"], Wp, nsim = 49)
        expect_equal(spatial_lag(Wp, v), spatial_lag(W, v), tolerance = 1e-12)
    })
    set.seed(5)
    expect_equal(on_parts, local_moran(v[, "trend"], W, nsim = 49), tolerance = 1e-12)
})
