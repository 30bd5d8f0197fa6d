# Choosing the threshold and seeing the answer, against their targets: the
# distances to the nearest neighbours at a million points (against building
# the sparse W, and on longitude/latitude against the plane), the
# correlogram at n = 10000 (against spdep's loop, and 100 variables against
# one), the summary of a sparse W of a million points (against building
# it) and the two plots of a million points drawn to a PNG file (against
# plot(x, y, pch = ".")). Each timing is followed by that of its reference,
# in `reps` rounds; the figures are medians of the rounds' ratios. Writes
# bench/threshold.md.
# Usage: Rscript bench/threshold.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))
have <- function(p) requireNamespace(p, quietly = TRUE)
if (!have("sf")) stop("bench/threshold.R needs sf, which is not installed")
suppressPackageStartupMessages(invisible(loadNamespace("sf")))
reps <- 3
med <- function(v) stats::median(v)
cores <- parallel::detectCores()

# `reps` rounds of ours() then reference(); the seconds of both in each
# round.
paired <- function(ours, reference) {
    t <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("ours", "reference")))
    for (r in seq_len(reps)) t[r, ] <- c(timed_value(ours())$seconds, timed_value(reference())$seconds)
    t
}
ratio <- function(t) med(t[, 1] / t[, 2])

targets <- character(0)
target <- function(what, goal, figure, met) {
    targets[length(targets) + 1L] <<- sprintf("| %s | %s | %s | %s |", what, goal, figure,
                                             if (met) "met" else "not met")
    message(targets[length(targets)])
}
secs <- function(t) sprintf("%.2f s against %.2f s", med(t[, 1]), med(t[, 2]))

# ---- Nearest distances, n = 1e6 ---------------------------------------------

n <- 1e6
x <- uniform_points(n)
t_plane <- paired(function() nearest_distances(x), function() spatial_weights(x, uniform_threshold(n), sparse = TRUE))
target(sprintf("n = 1e6 plane: nearest_distances() over building the sparse W of 30 neighbours a point (%s)",
               secs(t_plane)), "<= 0.5", sprintf("%.2f", ratio(t_plane)), ratio(t_plane) <= 0.5)

set.seed(2)
lonlat <- sf::st_as_sf(data.frame(lon = stats::runif(n, 0, 10), lat = stats::runif(n, 40, 50)),
                       coords = c("lon", "lat"), crs = 4326)
plane <- sf::st_as_sf(data.frame(x = x[, 1], y = x[, 2]), coords = c("x", "y"))
t_sphere <- paired(function() nearest_distances(lonlat), function() nearest_distances(plane))
target(sprintf("n = 1e6: nearest_distances() on lon/lat sf over planar sf (%s)", secs(t_sphere)),
       "<= 1.5", sprintf("%.2f", ratio(t_sphere)), ratio(t_sphere) <= 1.5)
rm(lonlat, plane)

# ---- The summary of a sparse W, n = 1e6 -------------------------------------

W6 <- spatial_weights(x, uniform_threshold(n), sparse = TRUE)
t_summary <- paired(function() weights_summary(W6), function() spatial_weights(x, uniform_threshold(n), sparse = TRUE))
target(sprintf("n = 1e6, %d links: weights_summary() over building W (%s)", length(W6@x), secs(t_summary)),
       "<= 0.3", sprintf("%.2f", ratio(t_summary)), ratio(t_summary) <= 0.3)

# ---- The plots of 1e6 points, to PNG ----------------------------------------

y6 <- x[, 1] + stats::rnorm(n)
local6 <- local_moran(y6, W6)
to_png <- function(draw) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 1200, height = 900)
    draw()
    grDevices::dev.off()
    unlink(file)
}
reference_plot <- function() to_png(function() plot(x[, 1], x[, 2], pch = "."))
t_moran_plot <- paired(function() to_png(function() moran_plot(y6, W6)), reference_plot)
target(sprintf("n = 1e6: moran_plot() to PNG over plot(x, y, pch = \".\") (%s)", secs(t_moran_plot)),
       "<= 10", sprintf("%.1f", ratio(t_moran_plot)), ratio(t_moran_plot) <= 10)
t_cluster_map <- paired(function() to_png(function() cluster_map(local6, x)), reference_plot)
target(sprintf("n = 1e6: cluster_map() to PNG over plot(x, y, pch = \".\") (%s)", secs(t_cluster_map)),
       "<= 10", sprintf("%.1f", ratio(t_cluster_map)), ratio(t_cluster_map) <= 10)
rm(W6, local6, y6, x)
invisible(gc())

# ---- The correlogram, n = 10000 ---------------------------------------------

n4 <- 1e4
x4 <- uniform_points(n4, 4)
set.seed(5)
v <- x4[, 1] + stats::rnorm(n4)
many <- as.data.frame(matrix(stats::rnorm(100 * n4), n4))
many[[1]] <- v
thresholds <- sqrt(seq(5, 50, length.out = 10) / (pi * n4))
t_many <- paired(function() correlogram(many, x4, thresholds), function() correlogram(v, x4, thresholds))
target(sprintf("n = 1e4, 10 thresholds: correlogram() of 100 variables over one (%s)", secs(t_many)),
       "<= 1.5", sprintf("%.2f", ratio(t_many)), ratio(t_many) <= 1.5)
if (have("spdep")) {
    suppressPackageStartupMessages(invisible(loadNamespace("spdep")))
    spdep_loop <- function() {
        vapply(thresholds, function(t) {
            nb <- spdep::dnearneigh(x4, 0, t, bounds = c("GT", "LE"))
            inverse <- lapply(spdep::nbdists(nb, x4), function(d) 1 / d)
            lw <- suppressWarnings(spdep::nb2listw(nb, glist = inverse, style = "W", zero.policy = TRUE))
            spdep::moran.test(v, lw, zero.policy = TRUE)$estimate[[1]]
        }, 0)
    }
    ours <- correlogram(v, x4, thresholds)$I
    theirs <- spdep_loop()
    if (max(abs(ours - theirs)) > 1e-10) stop("the correlogram and spdep's loop differ")
    t_spdep <- paired(spdep_loop, function() correlogram(v, x4, thresholds))
    speedup <- med(t_spdep[, 1] / t_spdep[, 2])
    target(sprintf("n = 1e4, 10 thresholds (5 to 50 neighbours): spdep's loop over correlogram() (%s)",
                   secs(t_spdep)), ">= 50", sprintf("%.0f", speedup), speedup >= 50)
} else {
    targets[length(targets) + 1L] <- "| n = 1e4: spdep's loop over correlogram() | >= 50 | not run: spdep is not installed | |"
}

# ---- threshold.md -----------------------------------------------------------

versions <- vapply(Filter(have, c("Matrix", "dbscan", "sf", "spdep")), function(p) {
    paste(p, format(utils::packageVersion(p)))
}, "")
lines <- c(
    "# Choosing the threshold and seeing the answer",
    "",
    paste(made_by("bench/threshold.R", versions), sprintf("%d cores.", cores)),
    "",
    paste("Uniform random points in the unit square; W of about 30 neighbours a point (threshold",
          "sqrt(30 / (pi n))). Longitude/latitude: points uniform in lon 0 to 10, lat 40 to 50, an sf",
          "layer in EPSG:4326, against the planar points as an sf layer without a reference system.",
          "The correlogram's thresholds give 5 to 50 neighbours a point; spdep's loop is, at each,",
          "`dnearneigh(x, 0, t, bounds = c(\"GT\", \"LE\"))`, `nb2listw()` of inverse distances",
          "(`nbdists()`) with `style = \"W\"` and `moran.test()`, checked to give our I to 1e-10.",
          "The plots draw to a 1200 x 900 PNG file, as does their reference, `plot(x, y, pch = \".\")`",
          "of the same points. In each of", reps, "rounds a timing is followed by that of its",
          "reference; the figures are medians of the rounds' ratios."),
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    targets)
writeLines(lines, file.path(bench_dir, "threshold.md"))
cat(lines, sep = "\n")
