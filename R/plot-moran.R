# The Moran scatterplot: a variable, standardised, against its spatial lag
# (the weighted mean of its neighbours' values, W's rows standardised). The
# slope of the least-squares line through it is Moran's I; the four
# quadrants around the origin are the four kinds of local association
# (High-High, Low-Low and the outliers Low-High, High-Low, value first);
# the points of most influence on the slope (Cook's distance) are named.

# Heights for labels at the points (x, y) that keep labels of nearby points
# (closer than `wide` across) `line` apart, moving them upwards in the order
# of their heights.
label_heights <- function(x, y, line, wide) {
    o <- order(y)
    at <- y
    for (k in seq_along(o)[-1L]) {
        i <- o[k]
        below <- o[seq_len(k - 1L)]
        close <- below[abs(x[below] - x[i]) < wide]
        if (length(close)) at[i] <- max(at[i], max(at[close]) + line)
    }
    at
}

plot.quorvex_moran_plot <- function(x, ...) {
    name <- attr(x, "variable")
    z <- x$x
    lag <- x$lag
    style <- point_style(length(z))
    # Room beyond the points at the top and the bottom for the names of the
    # quadrants, in the corners, off the data.
    pad <- function(v) {
        r <- range(v, 0)
        r + c(-0.14, 0.14) * diff(r)
    }
    main <- attr(x, "main")
    old <- graphics::par(mar = c(4.2, 4.2, if (is.null(main)) 2.2 else 3.6, 1))
    on.exit(graphics::par(old))
    graphics::plot(z, lag, type = "n", xlim = pad(z), ylim = pad(lag), xaxs = "i", yaxs = "i",
                   xlab = sprintf("%s, standardised", name), ylab = sprintf("spatial lag of %s", name))
    if (!is.null(main)) graphics::title(main, line = 2)
    graphics::abline(h = 0, v = 0, col = "grey60", lty = 3)
    graphics::points(z, lag, pch = style$pch, cex = style$cex, col = "grey25")
    graphics::abline(attr(x, "intercept"), attr(x, "slope"), col = "firebrick", lwd = 2)
    usr <- graphics::par("usr")
    dx <- 0.01 * diff(usr[1:2])
    dy <- 0.01 * diff(usr[3:4])
    corner <- function(cx, cy, adj, label) {
        graphics::text(cx, cy, label, adj = adj, col = "grey35", cex = 0.85, font = 3)
    }
    corner(usr[2] - dx, usr[4] - dy, c(1, 1), "High-High")
    corner(usr[1] + dx, usr[4] - dy, c(0, 1), "Low-High")
    corner(usr[1] + dx, usr[3] + dy, c(0, 0), "Low-Low")
    corner(usr[2] - dx, usr[3] + dy, c(1, 0), "High-Low")
    named <- attr(x, "influential")
    if (length(named)) {
        graphics::points(z[named], lag[named], pch = 1, cex = 1.2, col = "firebrick")
        at <- label_heights(z[named], lag[named], line = 1.2 * graphics::strheight("M", cex = 0.75),
                            wide = 6 * graphics::strwidth("M", cex = 0.75))
        moved <- at != lag[named]
        graphics::segments(z[named][moved], lag[named][moved], z[named][moved], at[moved], col = "firebrick",
                           lwd = 0.5)
        graphics::text(z[named], at, rownames(x)[named], pos = ifelse(z[named] > 0, 2, 4), cex = 0.75,
                       col = "firebrick")
    }
    graphics::mtext(sprintf("slope = Moran's I = %.3f; named: the %d points of most influence on it",
                            attr(x, "slope"), length(named)), side = 3, line = 0.4, cex = 0.8)
    invisible(x)
}

autoplot.quorvex_moran_plot <- function(object, ...) {
    .data <- ggplot2::.data
    name <- attr(object, "variable")
    named <- attr(object, "influential")
    frame <- data.frame(x = object$x, lag = object$lag)
    labelled <- data.frame(frame[named, , drop = FALSE], id = rownames(object)[named])
    # The names a twentieth of the lag's range apart where their points are
    # close, on the side of the points away from the plot's edge.
    labelled$at <- label_heights(labelled$x, labelled$lag, line = diff(range(frame$lag)) / 20,
                                 wide = diff(range(frame$x)) / 8)
    labelled$side <- ifelse(labelled$x > 0, 1.2, -0.2)
    ggplot2::ggplot(frame, ggplot2::aes(.data$x, .data$lag)) +
        ggplot2::geom_hline(yintercept = 0, colour = "grey60", linetype = 3) +
        ggplot2::geom_vline(xintercept = 0, colour = "grey60", linetype = 3) +
        ggplot2::geom_point(size = if (nrow(frame) > 2000) 0.3 else 1.2, colour = "grey25") +
        ggplot2::geom_abline(intercept = attr(object, "intercept"), slope = attr(object, "slope"),
                             colour = "firebrick", linewidth = 1) +
        ggplot2::geom_point(data = labelled, shape = 1, size = 3, colour = "firebrick") +
        ggplot2::geom_segment(data = labelled, ggplot2::aes(xend = .data$x, yend = .data$at),
                              colour = "firebrick", linewidth = 0.3) +
        ggplot2::geom_text(data = labelled, ggplot2::aes(y = .data$at, label = .data$id, hjust = .data$side),
                           colour = "firebrick", size = 3) +
        ggplot2::labs(x = sprintf("%s, standardised", name), y = sprintf("spatial lag of %s", name),
                      title = attr(object, "main"),
                      subtitle = sprintf("slope = Moran's I = %.3f; named: the %d points of most influence",
                                         attr(object, "slope"), length(named)))
}

moran_plot <- function(x, W, labels = 5, plot = TRUE, main = NULL) {
    name <- deparse1(substitute(x))
    parts <- if (inherits(W, "weights_parts")) W
    W <- if (is.null(parts)) weights_matrix(W) else parts_stand_in(parts)
    check_numeric(x, "x", "vector", is.numeric(x) && is.null(dim(x)))
    check_points(length(x), W, "x", "values")
    check_point_names(names(x), W, "x", "x[%s]")
    check_finite_vector(x, "x")
    if (length(x) < 3L || all(x == x[1L])) {
        stopf("'x' must have at least 3 values, not all the same", class = "x")
    }
    if (!is.numeric(labels) || length(labels) != 1L || is.na(labels) || labels < 0) {
        stopf("'labels' must be a number of points to name, 0 for none")
    }
    z <- as.vector(scale(as.double(x)))
    # The lag W* z: W's products divided by its row sums, as the tests take
    # them, after the checks of every function that takes a W.
    lag <- if (!is.null(parts)) parts_scaled_lag(parts, z, "the Moran scatterplot") else {
        w <- prepare_weights(W, 0L, "the Moran scatterplot")
        w$d * as.vector(w$W %*% z)
    }
    n <- length(z)
    # The least-squares line lag = a + b z, b being Moran's I as z has mean
    # 0, and each point's Cook's distance from it.
    slope <- sum(z * lag) / sum(z * z)
    intercept <- mean(lag)
    residual <- lag - intercept - slope * z
    leverage <- 1 / n + z^2 / sum(z * z)
    cooks <- residual^2 * leverage / (2 * sum(residual^2) / (n - 2) * (1 - leverage)^2)
    ids <- rownames(W)
    if (is.null(ids)) ids <- names(x)
    influential <- utils::head(order(cooks, decreasing = TRUE), labels)
    out <- structure(data.frame(x = z, lag = lag, influence = cooks, row.names = ids),
                     class = c("quorvex_moran_plot", "data.frame"),
                     variable = name, slope = slope, intercept = intercept,
                     influential = influential, main = main)
    if (plot) plot.quorvex_moran_plot(out)
    invisible(out)
}
