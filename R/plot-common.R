# What the plots share: a symbol for the points that stays fast and
# readable from a few points to millions, and a legend in the right margin,
# off the data, that takes at most a set share of the device's width.

# The symbol and size of n points: round dots while they can be told
# apart, small ones for many, and pixels for very many, which base graphics
# draws fastest.
point_style <- function(n) {
    if (n <= 2000) return(list(pch = 19, cex = 0.7))
    if (n <= 1e5) return(list(pch = 20, cex = 0.5))
    list(pch = ".", cex = 1)
}

# The legend's text is of size 0.85 where it fits in this share of the
# device's width, smaller where it does not (down to 0.6), so that on a
# small device the legend shrinks with it rather than crowding out the
# plot.
legend_share <- 0.25
legend_cex <- c(largest = 0.85, smallest = 0.6)

# The size of a legend of these labels and the lines of the right margin
# that it needs, with room for its symbols (3.5 lines at the largest size);
# at least 2 lines. A legend's width grows in proportion to its size.
legend_layout <- function(labels) {
    largest <- legend_cex[["largest"]]
    csi <- graphics::par("csi")
    inches <- max(graphics::strwidth(labels, units = "inches", cex = largest)) + 3.5 * csi
    room <- legend_share * graphics::par("din")[1]
    cex <- max(legend_cex[["smallest"]], min(largest, largest * room / inches))
    list(cex = cex, lines = max(2, inches * cex / largest / csi))
}

# A legend at the top of the right margin, drawn outside the plot region,
# of the size that legend_margins() chose.
margin_legend <- function(cex, ...) {
    usr <- graphics::par("usr")
    graphics::legend(usr[2] + 0.02 * (usr[2] - usr[1]), usr[4], xpd = NA, bty = "n", cex = cex, ...)
}

# The margins with room for a legend of these labels on the right, set for
# the rest of the calling function's drawing: the old ones, to be restored,
# and the size of the legend's text; `lines`, where given, is the margin's
# width in lines (panels that must be of one size give the widest one's).
legend_margins <- function(labels, lines = NULL) {
    layout <- legend_layout(labels)
    if (is.null(lines)) lines <- layout$lines
    list(old = graphics::par(mar = c(4.2, 4.2, 2.2, lines)), cex = layout$cex)
}
