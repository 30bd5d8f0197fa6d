# Cross-checks against spdep's own pipeline for the same weights: links at
# distances in (0, threshold], weights 1/d, row standardisation.

# spdep's later releases warn when the neighbours fall into several
# sub-graphs, which they often do here.
spdep_weights <- function(x, threshold) {
    nb <- suppressWarnings(spdep::dnearneigh(x, 0, threshold, bounds = c("GT", "LE"), use_kd_tree = FALSE))
    # spdep refuses a weights list without any link.
    if (all(spdep::card(nb) == 0L)) return(matrix(0, nrow(x), nrow(x)))
    inverse <- lapply(spdep::nbdists(nb, x), function(d) 1 / d)
    # spdep warns of the points without neighbours, which are expected here.
    lw <- suppressWarnings(
        spdep::nb2listw(nb, glist = inverse, style = "W", zero.policy = TRUE))
    spdep::listw2mat(lw)
}

test_that("the weights agree with spdep over a grid of sizes and thresholds", {
    skip_if_not_installed("spdep")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "spdep's own code is slow under valgrind")
    set.seed(3)
    # spdep's search without a k-d tree is planar only.
    for (n in c(2, 10, 57, 200, 501)) {
        x <- matrix(runif(n * 2), n, 2)
        for (t in c(0.05, 0.2, 0.5, 2)) {
            expect_equal(rcpp_spatial_weights(x, t), spdep_weights(x, t),
                         tolerance = 1e-12, ignore_attr = TRUE,
                         label = sprintf("n = %d, threshold %g", n, t))
        }
    }
    # Earthquakes off Fiji, on longitude and latitude.
    x <- as.matrix(datasets::quakes[, c("long", "lat")])
    expect_equal(rcpp_spatial_weights(x, 1), spdep_weights(x, 1),
                 tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("the matrix works as an spdep weights list", {
    skip_if_not_installed("spdep")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "spdep's own code is slow under valgrind")
    x <- as.matrix(datasets::quakes[, c("long", "lat")])
    mag <- datasets::quakes$mag
    W <- rcpp_spatial_weights(x, 1)
    # to_listw() is in helper-global.R.
    ours <- to_listw(W)

    nb <- suppressWarnings(spdep::dnearneigh(x, 0, 1, bounds = c("GT", "LE"), use_kd_tree = FALSE))
    inverse <- lapply(spdep::nbdists(nb, x), function(d) 1 / d)
    theirs <- suppressWarnings(spdep::nb2listw(nb, glist = inverse, style = "W", zero.policy = TRUE))

    moran <- function(lw) spdep::moran.test(mag, lw, zero.policy = TRUE)
    expect_equal(moran(ours)$statistic, moran(theirs)$statistic, tolerance = 1e-10)
    expect_equal(moran(ours)$estimate, moran(theirs)$estimate, tolerance = 1e-10)
    # The spatial lag is the matrix product.
    expect_equal(as.vector(W %*% mag), spdep::lag.listw(theirs, mag, zero.policy = TRUE),
                 tolerance = 1e-12)
})
