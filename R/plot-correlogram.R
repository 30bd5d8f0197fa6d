# The plots of a correlogram: the statistic of each variable against the
# threshold, its expectation under no spatial autocorrelation dashed, the
# thresholds whose adjusted p-value is at most alpha filled.

# The name of the statistic's column, and how an axis reads it.
correlogram_statistic <- function(x) {
    if (identical(attr(x, "statistic"), "geary")) c(column = "C", label = "Geary's C")
    else c(column = "I", label = "Moran's I")
}

correlogram_axis <- function(x) {
    unit <- attr(x, "unit")
    if (is.null(unit)) "threshold" else sprintf("threshold (%s)", unit)
}

plot.quorvex_correlogram <- function(x, alpha = 0.05, main = NULL, ...) {
    check_alpha(alpha)
    statistic <- correlogram_statistic(x)
    values <- x[[statistic[["column"]]]]
    variables <- unique(x$variable)
    colours <- if (length(variables) == 1L) "black" else grDevices::hcl.colors(length(variables), "Dark 3")
    significant <- !is.na(x$p.adjusted) & x$p.adjusted <= alpha
    named <- if (length(variables) <= 8L) variables else sprintf("%d variables", length(variables))
    marks <- c(sprintf("adjusted p <= %g (%s)", alpha, attr(x, "p.adjust")), "not significant",
               "expectation")
    margins <- legend_margins(c(named, marks))
    on.exit(graphics::par(margins$old))
    graphics::plot(range(x$threshold), range(values, x$expectation, na.rm = TRUE), type = "n",
                   xlab = correlogram_axis(x), ylab = statistic[["label"]], main = main)
    first <- x$variable == variables[1L]
    graphics::lines(x$threshold[first], x$expectation[first], lty = 2, col = "grey40")
    for (v in seq_along(variables)) {
        rows <- which(x$variable == variables[v])
        rows <- rows[order(x$threshold[rows])]
        graphics::lines(x$threshold[rows], values[rows], col = colours[v], lwd = 1.5)
        graphics::points(x$threshold[rows], values[rows], col = colours[v], bg = "white",
                         pch = ifelse(significant[rows], 19, 21), cex = 0.9)
    }
    several <- length(named) > 1L || length(variables) > 1L
    margin_legend(margins$cex, legend = c(if (several) named, marks),
                  col = c(if (several) colours[seq_along(named)], "black", "black", "grey40"),
                  lty = c(if (several) rep(1, length(named)), NA, NA, 2),
                  pch = c(if (several) rep(NA, length(named)), 19, 21, NA))
    invisible(x)
}

autoplot.quorvex_correlogram <- function(object, alpha = 0.05, ...) {
    check_alpha(alpha)
    .data <- ggplot2::.data
    statistic <- correlogram_statistic(object)
    frame <- data.frame(variable = object$variable, threshold = object$threshold,
                        value = object[[statistic[["column"]]]], expectation = object$expectation,
                        significant = factor(!is.na(object$p.adjusted) & object$p.adjusted <= alpha,
                                             c(TRUE, FALSE), c(sprintf("adjusted p <= %g", alpha),
                                                               "not significant")))
    frame <- frame[order(frame$variable, frame$threshold), ]
    expectation <- frame[frame$variable == frame$variable[1L], ]
    ggplot2::ggplot(frame, ggplot2::aes(.data$threshold, .data$value, colour = .data$variable)) +
        ggplot2::geom_line(data = expectation, ggplot2::aes(y = .data$expectation), colour = "grey40",
                           linetype = 2) +
        ggplot2::geom_line() +
        ggplot2::geom_point(ggplot2::aes(shape = .data$significant), fill = "white", size = 2) +
        ggplot2::scale_shape_manual(values = c(19, 21), drop = FALSE, name = NULL) +
        ggplot2::labs(x = correlogram_axis(object), y = statistic[["label"]], colour = "variable")
}
