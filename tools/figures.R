# The README's pictures of the plots, in man/figures/, from Boston's census
# tracts (spData): the correlogram of log median value, its Moran
# scatterplot at the smallest threshold that leaves no tract alone, and the
# cluster map of local Moran's I with 999 permutations.
# Usage: Rscript tools/figures.R   (from the package's top directory, with
# quorvex installed, e.g. R_LIBS=build/lib)
library(quorvex)
data(boston, package = "spData")
tracts <- data.frame(x = boston.utm[, "x"], y = boston.utm[, "y"], row.names = boston.c$TRACT)
log_value <- log(boston.c$CMEDV)
out <- file.path("man", "figures")

picture <- function(name, draw, width = 1400, height = 900) {
    grDevices::png(file.path(out, name), width = width, height = height, res = 160)
    on.exit(grDevices::dev.off())
    draw()
}

every <- min_threshold(tracts)
W <- spatial_weights(tracts, 4)
picture("correlogram.png", function() {
    plot(correlogram(log_value, tracts, seq(1, 15, by = 1)),
         main = "Moran's I of log median home value, Boston tracts")
})
picture("moran-plot.png", function() {
    moran_plot(log_value, spatial_weights(tracts, 4),
               main = "Log median home value against its lag, 4 km")
})
set.seed(1)
local <- local_moran(log_value, W, nsim = 999, p.adjust = "fdr")
picture("cluster-map.png", function() {
    cluster_map(local, tracts, main = "Local Moran's I, 4 km, 999 permutations, FDR 5 %")
}, height = 1100)
cat(sprintf("smallest threshold leaving no tract alone: %.3f km\n", every))
