# The plots: each draws on a small case and returns its data, which are
# checked against their definitions (the standardised variable and its lag,
# whose slope is Moran's I; the clusters and coordinates of the map); the
# ggplot2 versions build; and the errors.

# Draws into a throwaway PNG device.
drawn <- function(expr) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 800, height = 600)
    on.exit({
        grDevices::dev.off()
        unlink(file)
    })
    expr
}

quakes_points <- function() as.matrix(datasets::quakes[1:300, c("long", "lat")])

test_that("the Moran scatterplot gives the standardised variable, its lag and Moran's I as the slope", {
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    y <- datasets::quakes$depth[1:300]
    d <- drawn(moran_plot(y, W, labels = 4))
    expect_s3_class(d, "quorvex_moran_plot")
    expect_equal(d$x, as.vector(scale(y)))
    s <- rowSums(W)
    expect_equal(d$lag, as.vector((W / ifelse(s > 0, s, 1)) %*% scale(y)))
    expect_equal(attr(d, "slope"), moran_test(y, W)$estimate[[1]])
    expect_equal(attr(d, "slope"), unname(coef(lm(lag ~ x, d))[2]))
    # The named points are those of the largest Cook's distances.
    cooks <- unname(cooks.distance(lm(lag ~ x, d)))
    expect_equal(d$influence, cooks)
    expect_equal(sort(attr(d, "influential")), sort(order(cooks, decreasing = TRUE)[1:4]))
    # A sparse W, and no names.
    sparse <- drawn(moran_plot(y, spatial_weights(p, 1, sparse = TRUE), labels = 0))
    expect_equal(sparse$lag, d$lag)
    expect_length(attr(sparse, "influential"), 0)
    expect_identical(drawn(plot(d)), d)
})

test_that("the cluster map gives each point's cluster and coordinates, for points and for polygons", {
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    local <- local_moran(datasets::quakes$depth[1:300], W)
    m <- drawn(cluster_map(local, p))
    expect_s3_class(m, "quorvex_cluster_map")
    expect_equal(m$cluster, local$cluster)
    expect_equal(cbind(m$x, m$y), unname(p))
    expect_identical(drawn(cluster_map(local_g(datasets::quakes$depth[1:300], W), as.data.frame(p)))$cluster,
                     local_g(datasets::quakes$depth[1:300], W)$cluster)
    skip_if_not_installed("sf")
    nc <- sf::st_read(system.file("shape/nc.shp", package = "sf"), quiet = TRUE)
    centres <- sf::st_centroid(sf::st_geometry(nc))
    W_nc <- suppressWarnings(spatial_weights(centres, units::set_units(60, "km")))
    res <- local_moran(nc$BIR74 / nc$AREA, W_nc)
    on_polygons <- drawn(cluster_map(res, nc))
    expect_s3_class(on_polygons, "sf")
    expect_equal(on_polygons$cluster, res$cluster)
    expect_true(attr(drawn(cluster_map(res, centres)), "lonlat"))
})

test_that("the cluster map draws a panel a group, and its ggplot2 version keeps the rows and columns to facet by", {
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    local <- local_moran(datasets::quakes$depth[1:300], W)
    region <- unname(ifelse(p[, "lat"] < -25, "north", "south"))
    panels <- 0L
    setHook("plot.new", function() panels <<- panels + 1L)
    on.exit(setHook("plot.new", NULL, "replace"))
    m <- drawn(cluster_map(local, p, group = region))
    expect_identical(panels, 2L)
    expect_identical(m$group, factor(region))
    frame <- data.frame(p, region = region)
    expect_identical(drawn(cluster_map(local, frame, group = "region"))$group, factor(region))
    skip_if_not_installed("ggplot2")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "ggplot2's own code is slow under valgrind")
    expect_s3_class(ggplot2::autoplot(m)$facet, "FacetWrap")
    # A column of the user's own, faceted by hand, with the rows in order.
    plain <- cluster_map(local, p, plot = FALSE)
    plain$depth <- ifelse(datasets::quakes$depth[1:300] > 300, "deep", "shallow")
    g <- ggplot2::autoplot(plain) + ggplot2::facet_wrap(~depth)
    expect_identical(g$data$depth, plain$depth)
    expect_identical(g$data$cluster, local$cluster)
    built <- ggplot2::ggplot_build(g)
    expect_identical(nlevels(built$layout$layout$PANEL), 2L)
    expect_identical(nrow(built$data[[1L]]), 300L)
})

test_that("every cluster of every local statistic has a colour of its own kind", {
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    set.seed(2)
    X <- cbind(depth = datasets::quakes$depth[1:300], mag = datasets::quakes$mag[1:300])
    results <- list(moran = local_moran(X[, 1], W), g = local_g(X[, 1], W),
                    geary = local_geary(X[, 1], W, nsim = 99),
                    multivariate = local_geary(X, W, nsim = 99, multivariate = TRUE))
    for (kind in names(results)) {
        levels <- levels(results[[kind]]$cluster)
        expect_false(anyNA(quorvex:::cluster_colours[levels]), label = kind)
        m <- drawn(cluster_map(results[[kind]], p))
        expect_identical(m$cluster, results[[kind]]$cluster, label = kind)
    }
})

test_that("the legend in the margin takes at most a quarter of the device's width, shrinking with it", {
    labels <- c("High-High (388)", "Low-Low (396)", "Low-High (4)", "High-Low (3)", "Not significant (203)",
                "Isolated (6)", "cluster (points)")
    # The share of the device's width that the margin of the legend takes,
    # and the legend's size, on a device of this width.
    layout <- function(width) {
        file <- tempfile(fileext = ".png")
        grDevices::png(file, width = width, height = 0.75 * width)
        on.exit({
            grDevices::dev.off()
            unlink(file)
        })
        margins <- quorvex:::legend_margins(labels)
        c(share = graphics::par("mar")[4] * graphics::par("csi") / graphics::par("din")[1], cex = margins$cex)
    }
    small <- layout(480)
    large <- layout(1600)
    expect_lte(small[["share"]], 0.25 + 1e-9)
    expect_lt(small[["cex"]], large[["cex"]])
    expect_lt(large[["share"]], small[["share"]])
})

test_that("the plot of a correlogram returns it", {
    p <- quakes_points()
    cg <- correlogram(datasets::quakes[1:300, c("depth", "mag")], p, c(0.5, 1, 2, 4))
    expect_identical(drawn(plot(cg)), cg)
})

test_that("the ggplot2 versions build", {
    skip_if_not_installed("ggplot2")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "ggplot2's own code is slow under valgrind")
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    y <- datasets::quakes$depth[1:300]
    objects <- list(correlogram(y, p, c(0.5, 1, 2)), moran_plot(y, W, plot = FALSE),
                    cluster_map(local_moran(y, W), p, plot = FALSE))
    for (object in objects) {
        g <- ggplot2::autoplot(object)
        expect_s3_class(g, "ggplot")
        expect_silent(drawn(print(g)))
    }
})

test_that("with ape loaded, whose class \"correlogram\" is another, the plots are still these", {
    skip_if_not_installed("ape")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "ape's loading is slow under valgrind")
    loadNamespace("ape")
    p <- quakes_points()
    y <- datasets::quakes$depth[1:300]
    W <- spatial_weights(p, 1)
    # Called as from a user's session, where the methods are those
    # registered, not those that the tests see in the package.
    in_session <- function(f, object) eval(as.call(list(f, object)), globalenv())
    objects <- list(correlogram(y, p, c(0.5, 1, 2)), cluster_map(local_moran(y, W), p, plot = FALSE))
    for (object in objects) {
        expect_identical(drawn(in_session(graphics::plot, object)), object, label = class(object)[1])
        if (requireNamespace("ggplot2", quietly = TRUE)) {
            expect_s3_class(in_session(ggplot2::autoplot, object), "ggplot")
        }
    }
    expect_match(capture.output(in_session(print, weights_summary(W)))[1], "^Weights of 300 points")
})

test_that("the plots say what is wrong", {
    p <- quakes_points()
    W <- spatial_weights(p, 1)
    local <- local_moran(datasets::quakes$depth[1:300], W)
    cases <- list(
        list(quote(moran_plot(1:299, W)), "'x' has 299 values but 'W' has 300 rows"),
        list(quote(moran_plot(rep(1, 300), W)), "'x' must have at least 3 values, not all the same"),
        list(quote(moran_plot(c(NA, 2:300), W)), "'x' has NA, NaN or infinite values"),
        list(quote(moran_plot(1:300, W, labels = -1)), "'labels' must be a number of points to name"),
        list(quote(moran_plot(1:300, matrix(1, 2, 3))), "'W' must be a square numeric matrix"),
        # W checked as the tests check it: a row sum that overflows would
        # give NaN lags.
        list(quote(moran_plot(1:300, replace(W, c(1, 301), .Machine$double.xmax))),
             "a row sum of 'W' overflows: rescale 'W'"),
        list(quote(cluster_map(list(local), p)), "'result' must be the result of local_moran() or local_g()"),
        list(quote(cluster_map(local, p[-1, ])), "'result' has 300 rows but 'points' has 299 points"),
        list(quote(cluster_map(local, letters)), "'points' must be a numeric matrix or vector, a data frame of numeric columns"),
        list(quote(plot(correlogram(1:300, p, 1), alpha = 2)), "'alpha' must be a number between 0 and 1"))
    for (case in cases) expect_error(drawn(eval(case[[1]])), case[[2]], fixed = TRUE)
})
