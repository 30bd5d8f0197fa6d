# The map of a variable over the points: each point in the colour of its
# value on a perceptual scale (viridis: dark blue for the least, yellow for
# the most, even steps of lightness, readable in grey and by the colour
# blind), a panel for each variable and each group. Many points stay
# readable: they are small, and drawn in the order of their values, the
# highest last, so that where a gene is expressed it shows over the points
# where it is not (or in an order that mixes them evenly, where the low
# values matter as much).
#
# Glossary:
#   panel   one map: a variable over the points of one group (or of all).
#   scale   a variable's colours: its range cut into palette_size steps,
#           the same in all its groups' panels, so that sections compare.

palette_size <- 256L

# The palette of the scale.
map_palette <- function() grDevices::hcl.colors(palette_size, "viridis")

# The most variables that one call draws: beyond them panels get too small
# to read; the top of a ranked table is what a map shows.
panel_limit <- 16L

# ---- The values and the order ----------------------------------------------

# The variables of x as a dense matrix of doubles, a row a point and a
# column a variable, with their labels: a vector (one variable, labelled `xname`), a numeric matrix or
# data frame, a matrix of the Matrix package, variables in columns or, with
# `rows`, in rows; or an omics object's default layer (feature_layer()),
# genes in rows.
map_variables <- function(x, rows, xname) {
    if (is_omics_object(x)) {
        x <- feature_layer(x)
        rows <- TRUE
    }
    if (is.null(dim(x))) {
        check_numeric(x, "x", "vector", is.numeric(x) || is.logical(x))
        return(list(values = matrix(as.double(x), ncol = 1L), labels = xname))
    }
    if (is.data.frame(x)) {
        numeric <- vapply(x, is.numeric, NA)
        if (!all(numeric)) stopf("'x' has columns that are not numeric: %s", name_list(names(x)[!numeric]), class = "x")
        x <- as.matrix(x)
    }
    count <- if (rows) nrow(x) else ncol(x)
    if (count > panel_limit) {
        stopf(paste0("'x' holds %d variables; a map draws at most %d: choose the ones to draw, such as ",
                     "the top of a ranked table, x[res$variable[1:4], ] (variables in rows)"),
              count, panel_limit, class = "x")
    }
    if (count == 0L) stopf("'x' holds no variable to draw", class = "x")
    values <- if (is(x, "Matrix")) as.matrix(x) else x
    check_numeric(values, "x", "matrix or data frame", is.numeric(values) || is.logical(values))
    if (rows) values <- base::t(values)
    labels <- variable_labels(colnames(values), count)
    values <- matrix(as.double(values), nrow(values), count)
    list(values = values, labels = labels)
}

# The order in which n points are drawn: by value, the highest last (NA
# first, as they are not drawn), or evenly mixed, without random numbers:
# the fractional parts of multiples of the golden ratio, which spread over
# [0, 1) as evenly as any sequence does.
draw_order <- function(value, order) {
    if (order == "value") return(base::order(value, na.last = FALSE))
    base::order((seq_along(value) * 0.6180339887498949) %% 1)
}

# The colours of values on the scale from `low` to `high`; NA for NA.
scale_colours <- function(value, low, high) {
    palette <- map_palette()
    step <- if (high > low) floor((value - low) / (high - low) * (palette_size - 1L)) + 1L
            else rep(palette_size %/% 2L, length(value))
    palette[step]
}

# Rows and columns of panels: variables by groups where there are both;
# otherwise the panels as near to a square as they fit.
panel_layout <- function(variables, groups) {
    if (variables > 1L && groups > 1L) return(c(variables, groups))
    count <- variables * groups
    columns <- ceiling(sqrt(count))
    c(ceiling(count / columns), columns)
}

# ---- The map -------------------------------------------------------------

feature_map <- function(x, points = NULL, group = NULL, variables = "columns", order = "value",
                        plot = TRUE, main = NULL) {
    rows <- check_orientation(variables)
    order <- check_choice(order, c("value", "random"), "order", last = " or ")
    check_flag(plot, "plot")
    if (is.null(points)) {
        if (!is_omics_object(x)) {
            stopf("'points' must be given: the points of 'x', in its order, as spatial_weights() takes them",
                  class = "points")
        }
        read <- omics_points(x, group)
        points <- read$xy
        group <- read$group
    }
    taken <- group_column(points, group, name = "points")
    layer <- map_layer(taken$x)
    if (!is.null(layer$geometry)) {
        stopf("'points' must be points: give a point per feature, such as sf::st_centroid(points)", class = "points")
    }
    n <- nrow(layer$xy)
    # A vector is labelled as the call wrote it, where that is short.
    label <- deparse1(substitute(x))
    read <- map_variables(x, rows, if (nchar(label) <= 40L) label else "x")
    if (nrow(read$values) != n) {
        stopf("'x' has %d values a variable but 'points' has %d points", nrow(read$values), n, class = "points")
    }
    group <- if (!is.null(taken$group)) check_group(taken$group, n, NULL, "points")
    count <- ncol(read$values)
    out <- data.frame(x = rep(layer$xy[, 1], count), y = rep(layer$xy[, 2], count),
                      variable = factor(rep(read$labels, each = n), levels = unique(read$labels)),
                      value = as.vector(read$values))
    if (!is.null(group)) out$group <- rep(group, count)
    out <- structure(out, class = c("quorvex_feature_map", "data.frame"), lonlat = layer$lonlat,
                     labels = layer$labels, main = main, order = order)
    if (plot) plot.quorvex_feature_map(out)
    invisible(out)
}

plot.quorvex_feature_map <- function(x, ...) {
    variables <- levels(x$variable)
    groups <- if (is.null(x$group)) list(NULL) else as.list(levels(x$group))
    shape <- panel_layout(length(variables), length(groups))
    lonlat <- attr(x, "lonlat")
    asp <- if (lonlat) 1 / cos(mean(range(x$y, na.rm = TRUE)) * pi / 180) else 1
    axes <- attr(x, "labels")
    old <- graphics::par(mfrow = shape, oma = c(0, 0, if (is.null(attr(x, "main"))) 0 else 2, 0))
    on.exit(graphics::par(old))
    scales <- lapply(variables, function(v) {
        range <- suppressWarnings(range(x$value[x$variable == v], na.rm = TRUE, finite = TRUE))
        if (!all(is.finite(range))) range <- c(0, 0)
        ticks <- unique(signif(seq(range[1], range[2], length.out = 5L), 3))
        list(range = range, ticks = ticks, keys = c(format(ticks), v))
    })
    # Every legend's margin is the widest one's, so that the maps are of one
    # size whatever the width of a variable's keys.
    lines <- max(vapply(scales, function(k) legend_layout(k$keys)$lines, 0))
    widened <- length(groups) > 1L && shape[2L] > 1L
    drawn_panels <- 0L
    if (widened) {
        # The last column holds the legends: wider by their margin (the text
        # as small as under mfrow).
        margin <- (lines - 0.6) * graphics::par("csi")
        width <- (graphics::par("din")[1L] - margin) / shape[2L]
        cex <- graphics::par("cex")
        graphics::layout(matrix(seq_len(prod(shape)), shape[1L], byrow = TRUE),
                         widths = c(rep(width, shape[2L] - 1L), width + margin))
        graphics::par(cex = cex)
    }
    for (k in seq_along(variables)) {
        v <- variables[k]
        of <- x$variable == v
        range <- scales[[k]]$range
        ticks <- scales[[k]]$ticks
        keys <- scales[[k]]$keys
        for (g in groups) {
            panel <- if (is.null(g)) which(of) else which(of & x$group == g)
            # A variable's groups share its scale: its legend beside the
            # last of them alone.
            keyed <- is.null(g) || identical(g, groups[[length(groups)]])
            drawn_panels <- drawn_panels + 1L
            last_column <- widened && drawn_panels %% shape[2L] == 0L
            margins <- if (keyed) legend_margins(keys, lines)
                       else list(old = graphics::par(mar = c(4.2, 4.2, 2.2, if (last_column) lines else 0.6)))
            style <- point_style(length(panel))
            title <- if (is.null(g)) v else paste0(v, ", ", g)
            graphics::plot(x$x[panel], x$y[panel], type = "n", asp = asp, xlab = axes[1], ylab = axes[2],
                           main = title, cex.main = 0.9)
            drawn <- panel[draw_order(x$value[panel], attr(x, "order"))]
            graphics::points(x$x[drawn], x$y[drawn], pch = if (identical(style$pch, ".")) "." else 16,
                             cex = style$cex * if (identical(style$pch, ".")) 1 else 0.8,
                             col = scale_colours(x$value[drawn], range[1], range[2]))
            if (keyed) {
                margin_legend(margins$cex, legend = format(ticks), pch = 15, pt.cex = 1.6,
                              col = scale_colours(ticks, range[1], range[2]), title = "value")
            }
            graphics::par(mar = margins$old$mar)
        }
    }
    if (!is.null(attr(x, "main"))) graphics::mtext(attr(x, "main"), outer = TRUE, font = 2)
    invisible(x)
}

# One panel a variable (and a group, as facets); with several variables the
# colour is each one's share of its own range, as the scales of genes
# differ.
autoplot.quorvex_feature_map <- function(object, ...) {
    .data <- ggplot2::.data
    several <- nlevels(object$variable) > 1L
    frame <- as.data.frame(object)
    if (several) {
        low <- stats::ave(frame$value, frame$variable, FUN = function(v) min(v, na.rm = TRUE))
        high <- stats::ave(frame$value, frame$variable, FUN = function(v) max(v, na.rm = TRUE))
        frame$shade <- ifelse(high > low, (frame$value - low) / (high - low), 0.5)
    } else {
        frame$shade <- frame$value
    }
    order <- attr(object, "order")
    drawn <- function(d) d[draw_order(if (order == "value") d$shade else d$value, order), ]
    axes <- attr(object, "labels")
    asp <- if (attr(object, "lonlat")) 1 / cos(mean(range(object$y, na.rm = TRUE)) * pi / 180) else 1
    size <- if (nrow(frame) / nlevels(object$variable) > 2000) 0.2 else 1.2
    facets <- if (!is.null(frame$group) && several) {
        ggplot2::facet_grid(ggplot2::vars(.data$variable), ggplot2::vars(.data$group))
    } else if (!is.null(frame$group)) {
        ggplot2::facet_wrap(ggplot2::vars(.data$group))
    } else if (several) {
        ggplot2::facet_wrap(ggplot2::vars(.data$variable))
    }
    ggplot2::ggplot(frame, ggplot2::aes(.data$x, .data$y, colour = .data$shade)) +
        ggplot2::geom_point(data = drawn, size = size, shape = 16) +
        ggplot2::scale_colour_gradientn(colours = map_palette(),
                                        name = if (several) "share of\nits range" else levels(object$variable)) +
        facets + ggplot2::coord_fixed(asp) +
        ggplot2::labs(x = axes[1], y = axes[2], title = attr(object, "main"))
}
