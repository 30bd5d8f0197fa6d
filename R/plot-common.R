# What the plots share: a symbol for the points that stays fast and
# readable from a few points to millions, and a legend in the right margin,
# off the data.

# The symbol and size of n points: round dots while they can be told
# apart, small ones for many, and pixels for very many, which base graphics
# draws fastest.
point_style <- function(n) {
    if (n <= 2000) return(list(pch = 19, cex = 0.7))
    if (n <= 1e5) return(list(pch = 20, cex = 0.5))
    list(pch = ".", cex = 1)
}

# The lines of the right margin that a legend of these labels needs, with
# room for its symbols; at least 2.
legend_lines <- function(labels, cex = 0.85) {
    width <- max(graphics::strwidth(labels, units = "inches", cex = cex))
    max(2, width / graphics::par("csi") + 3.5)
}

# A legend at the top of the right margin, drawn outside the plot region.
margin_legend <- function(...) {
    usr <- graphics::par("usr")
    graphics::legend(usr[2] + 0.02 * (usr[2] - usr[1]), usr[4], xpd = NA, bty = "n", cex = 0.85, ...)
}

# The margins with room for a legend of these labels on the right, set for
# the rest of the calling function's drawing; the old ones, to be restored.
legend_margins <- function(labels) {
    graphics::par(mar = c(4.2, 4.2, 2.2, legend_lines(labels)))
}
