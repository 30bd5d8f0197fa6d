# The cluster map of local_moran(), local_g() or local_geary(): each point,
# or each feature of the sf layer the points came from, in the colour of
# its cluster, as GeoDa draws them (High-High red, Low-Low blue, Low-High
# and Other Positive light blue, High-Low and Negative light red, not
# significant grey), the points without neighbours marked, and the count of
# each cluster in the legend; a panel for each group of points (tissue
# sections, regions) where there are groups.

cluster_colours <- c("High-High" = "#d7191c", "Low-Low" = "#2c7bb6", "Low-High" = "#abd9e9",
                     "High-Low" = "#fdae61", "High" = "#d7191c", "Low" = "#2c7bb6",
                     # Local Geary's: like neighbours of another kind, unlike ones.
                     "Other Positive" = "#abd9e9", "Negative" = "#fdae61", "Positive" = "#d7191c",
                     "Not significant" = "grey85", "Isolated" = "grey20")

# What is drawn: the coordinates of points (x and y, the first two axes as
# given, or the one axis and 0; and whether they are longitude and
# latitude, with the names of the axes), read as every function reads
# points (as_points()), or the geometries of an sf layer of other features.
map_layer <- function(points) {
    if (inherits(points, c("sf", "sfc")) && !point_geometries(sf::st_geometry(points))) {
        geometry <- sf::st_geometry(points)
        return(list(geometry = geometry, lonlat = isTRUE(sf::st_is_longlat(geometry))))
    }
    read <- as_points(points, "points")
    given <- read$given
    if (ncol(given) == 0L) stopf("'points' have no coordinates to draw", class = "points")
    xy <- if (ncol(given) == 1L) cbind(given, 0) else given[, 1:2, drop = FALSE]
    labels <- if (read$sphere) c("longitude", "latitude") else read$axes[1:2]
    if (length(labels) < 2L || anyNA(labels) || any(labels == "")) labels <- c("x", "y")
    list(xy = unname(xy), lonlat = read$sphere, labels = labels)
}

# The legend's labels: each cluster and its count.
cluster_labels <- function(cluster) {
    sprintf("%s (%d)", levels(cluster), tabulate(cluster, nlevels(cluster)))
}

# One panel a group where the map has groups (variables by groups, as
# feature maps lay them out: panel_layout(), plot-feature-map.R), each with
# its own counts in the legend.
plot.quorvex_cluster_map <- function(x, ...) {
    if (is.null(x$group)) {
        cluster_panel(x, seq_len(nrow(x)), attr(x, "main"))
        return(invisible(x))
    }
    groups <- levels(x$group)
    old <- graphics::par(mfrow = panel_layout(1L, length(groups)))
    on.exit(graphics::par(old))
    main <- attr(x, "main")
    for (g in groups) {
        cluster_panel(x, which(x$group == g), if (is.null(main)) g else paste0(main, ": ", g))
    }
    invisible(x)
}

# The map of the rows `rows` of a cluster map, titled `main`.
cluster_panel <- function(x, rows, main) {
    cluster <- x$cluster[rows]
    colours <- unname(cluster_colours[levels(cluster)])
    labels <- cluster_labels(cluster)
    margins <- legend_margins(c(labels, "cluster (points)"))
    on.exit(graphics::par(margins$old))
    isolated <- levels(cluster) == "Isolated"
    if (inherits(x, "sf")) {
        graphics::plot(sf::st_geometry(x)[rows], col = colours[cluster], border = "grey50", lwd = 0.3,
                       main = main)
        graphics::box()
        margin_legend(margins$cex, legend = labels, fill = colours, border = "grey50",
                      title = "cluster (features)")
        return(invisible())
    }
    style <- point_style(length(rows))
    lonlat <- attr(x, "lonlat")
    xs <- x$x[rows]
    ys <- x$y[rows]
    asp <- if (lonlat) 1 / cos(mean(range(ys, na.rm = TRUE)) * pi / 180) else 1
    axes <- attr(x, "labels")
    graphics::plot(xs, ys, type = "n", asp = asp, xlab = axes[1], ylab = axes[2], main = main)
    # Not significant first, then the clusters over them, then the points
    # without neighbours.
    order <- order(match(as.integer(cluster), c(which(levels(cluster) == "Not significant"),
                                                which(!isolated & levels(cluster) != "Not significant"),
                                                which(isolated))))
    pch <- if (identical(style$pch, ".")) rep(".", nlevels(cluster)) else ifelse(isolated, 4, style$pch)
    graphics::points(xs[order], ys[order], col = colours[cluster[order]], pch = pch[cluster[order]],
                     cex = style$cex)
    margin_legend(margins$cex, legend = labels, col = colours, pch = if (identical(style$pch, ".")) 15 else
                      ifelse(isolated, 4, 19), title = "cluster (points)")
    invisible()
}

# The map's own rows and columns, the user's too, so that it can be faceted
# by any of them; the points not significant are drawn first within a
# layer that takes the plot's data as they are. With groups, a facet each.
autoplot.quorvex_cluster_map <- function(object, ...) {
    .data <- ggplot2::.data
    cluster <- object$cluster
    colours <- stats::setNames(unname(cluster_colours[levels(cluster)]), levels(cluster))
    scale <- function(aesthetic) {
        ggplot2::scale_discrete_manual(aesthetic, values = colours, labels = cluster_labels(cluster),
                                       drop = FALSE, name = "cluster")
    }
    facets <- if (!is.null(object$group)) ggplot2::facet_wrap(ggplot2::vars(.data$group))
    if (inherits(object, "sf")) {
        class(object) <- setdiff(class(object), "quorvex_cluster_map")
        return(ggplot2::ggplot(object) +
                   ggplot2::geom_sf(ggplot2::aes(fill = .data$cluster), colour = "grey50", linewidth = 0.1) +
                   scale("fill") + facets + ggplot2::labs(title = attr(object, "main")))
    }
    axes <- attr(object, "labels")
    frame <- object
    class(frame) <- "data.frame"
    first <- function(d) d[order(d$cluster != "Not significant"), , drop = FALSE]
    asp <- if (attr(object, "lonlat")) 1 / cos(mean(range(object$y, na.rm = TRUE)) * pi / 180) else 1
    ggplot2::ggplot(frame, ggplot2::aes(.data$x, .data$y, colour = .data$cluster)) +
        ggplot2::geom_point(data = first, size = if (nrow(frame) > 2000) 0.3 else 1.5) +
        scale("colour") + facets + ggplot2::coord_fixed(asp) +
        ggplot2::labs(x = axes[1], y = axes[2], title = attr(object, "main"))
}

cluster_map <- function(result, points, plot = TRUE, main = NULL, group = NULL) {
    if (!is.data.frame(result) || !is.factor(result$cluster)) {
        stopf(paste0("'result' must be the result of local_moran() or local_g() for one variable, ",
                     "a data frame with a column 'cluster'"))
    }
    cluster <- result$cluster
    taken <- group_column(points, group, name = "points")
    layer <- map_layer(taken$x)
    count <- if (is.null(layer$geometry)) nrow(layer$xy) else length(layer$geometry)
    if (count != length(cluster)) {
        stopf("'result' has %d rows but 'points' has %d points", length(cluster), count, class = "points")
    }
    out <- if (is.null(layer$geometry)) {
        data.frame(x = layer$xy[, 1], y = layer$xy[, 2], cluster = cluster, row.names = row.names(result))
    } else {
        sf::st_sf(cluster = cluster, geometry = layer$geometry)
    }
    if (!is.null(taken$group)) out$group <- check_group(taken$group, count, NULL, "points")
    out <- structure(out, class = c("quorvex_cluster_map", class(out)), lonlat = layer$lonlat,
                     labels = layer$labels, main = main)
    if (plot) plot.quorvex_cluster_map(out)
    invisible(out)
}
