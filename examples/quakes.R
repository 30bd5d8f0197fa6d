# The weights on real data: 1000 seismic events near Fiji (datasets::quakes),
# on longitude and latitude. Prints a summary with Moran's I of magnitude and
# draws the events, their links and their magnitudes.
#
# The routine is given the degrees themselves, as flat coordinates, with a
# threshold of 1 degree. That serves here: the events lie between 10 and 39
# degrees south, where a degree of latitude is 111 km and one of longitude
# 87 to 109 km, so the threshold is a reach of 87 to 111 km, off from a
# true distance by up to about a fifth, east-west, which changes which events
# are linked only at the edge of that reach; and their longitudes run from
# 165 to 188 without a jump at the antimeridian, so no neighbours are cut
# apart there. For distances along the Earth, give spatial_weights() an sf
# layer in longitude and latitude with a threshold in km instead, as
# ?spatial_weights shows.
#
# Usage: Rscript examples/quakes.R [output directory]
library(quorvex)

out_dir <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out_dir)) out_dir <- "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

coords <- as.matrix(datasets::quakes[, c("long", "lat")])
mag <- datasets::quakes$mag
threshold <- 1  # degree: 111 km north-south, 87 to 109 km east-west here
n <- nrow(coords)

elapsed <- system.time(W <- rcpp_spatial_weights(coords, threshold))[["elapsed"]]

neighbours <- rowSums(W > 0)
sums <- rowSums(W)
linked <- neighbours > 0

# Moran's I test of magnitude, under randomisation against positive
# autocorrelation: I, its expectation without spatial autocorrelation and
# the p-value.
test <- moran_test(mag, W)
moran <- test$estimate[["Moran I statistic"]]
expectation <- test$estimate[["Expectation"]]

cat(sprintf("points:                    %d (longitude, latitude)\n", n))
cat(sprintf("threshold:                 %g degree, flat (%.0f to %.0f km east-west at these latitudes)\n",
            threshold, 111.2 * cospi(max(abs(coords[, 2])) / 180), 111.2 * cospi(min(abs(coords[, 2])) / 180)))
cat(sprintf("weights computed in:       %.3f s (%s matrix, %.1f MB)\n", elapsed,
            paste(dim(W), collapse = " x "), 8 * n^2 / 1e6))
cat(sprintf("neighbours per point:      min %d, median %g, mean %.1f, max %d\n",
            min(neighbours), median(neighbours), mean(neighbours), max(neighbours)))
cat(sprintf("points without neighbours: %d\n", sum(!linked)))
cat(sprintf("non-zero rows sum to one:  %s (largest deviation %.1e)\n",
            all(abs(sums[linked] - 1) < 1e-12), max(abs(sums[linked] - 1))))
cat(sprintf("Moran's I of magnitude:    %.4f (expectation %.4f, p-value %.1e)\n", moran, expectation,
            test$p.value))

# Links are drawn once per pair, faintly, under the events.
png_file <- file.path(out_dir, "quakes-weights.png")
grDevices::png(png_file, width = 1600, height = 1400, res = 200)
pairs <- which(W > 0 & upper.tri(W), arr.ind = TRUE)
palette <- grDevices::hcl.colors(9, "YlOrRd", rev = TRUE)
breaks <- seq(min(mag), max(mag), length.out = length(palette) + 1)
colour <- palette[cut(mag, breaks, include.lowest = TRUE)]
graphics::par(mar = c(4, 4, 3, 6), xpd = FALSE)
graphics::plot(coords, type = "n", asp = 1, xlab = "longitude", ylab = "latitude",
               main = sprintf("Fiji earthquakes: n = %d, links within %g degree", n, threshold))
graphics::segments(coords[pairs[, 1], 1], coords[pairs[, 1], 2],
                   coords[pairs[, 2], 1], coords[pairs[, 2], 2],
                   col = grDevices::adjustcolor("steelblue4", 0.35), lwd = 0.6)
graphics::points(coords, pch = 21, bg = colour, col = "grey20", lwd = 0.4,
                 cex = ifelse(linked, 0.8, 1.1))
graphics::mtext(sprintf("Moran's I of magnitude %.3f (expectation %.4f); %d points without neighbours (larger dots)",
                        moran, expectation, sum(!linked)), side = 3, line = 0.3, cex = 0.75)
graphics::par(xpd = TRUE)
usr <- graphics::par("usr")
graphics::legend(usr[2] + 0.02 * diff(usr[1:2]), usr[4], title = "magnitude",
                 legend = sprintf("%.1f-%.1f", head(breaks, -1), breaks[-1]),
                 pt.bg = palette, pch = 21, col = "grey20", bty = "n", cex = 0.7)
invisible(grDevices::dev.off())
cat(sprintf("picture:                   %s\n", normalizePath(png_file)))
