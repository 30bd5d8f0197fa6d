# Cross-checks against spdep's own pipeline for the same weights: links at
# distances in (0, threshold], weights 1/d, row standardisation.

spdep_weights <- function(x, threshold) {
    nb <- spdep::dnearneigh(x, 0, threshold, bounds = c("GT", "LE"), use_kd_tree = FALSE)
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
