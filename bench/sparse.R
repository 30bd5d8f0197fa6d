# The sparse weights, spatial_weights(sparse = TRUE), against their targets:
# a million uniform points in the plane (time, and peak memory in a fresh
# process), the time per link as n grows, on clustered points and on
# longitude/latitude, against spdep's pipeline, rgeoda's distance_weights()
# and the dense W, and the consumers of a W of a million points. Each timing
# is followed by that of its reference; the figures are medians, of the
# rounds' ratios where a target is a ratio. Writes bench/sparse.md.
# Usage: Rscript bench/sparse.R              (the whole benchmark)
#        Rscript bench/sparse.R peak WHAT    (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

# The consumers of W, each a function of the variable and W.
consumers <- list(
    moran_test = function(y, W) moran_test(y, W),
    as_listw = function(y, W) as_listw(W),
    as_listw_symmetric = function(y, W) as_listw(W, symmetric = TRUE),
    geary_test = function(y, W) geary_test(y, W),
    moran_mc = function(y, W) moran_mc(y, W, nsim = 99)
)

big_n <- 1e6

# One measurement in this fresh process, of building W ("build") or of a
# consumer on it: the growth of the peak resident memory over the resident
# size just before the call (which holds the coordinates, and W for a
# consumer), the size of the result and the time.
if (length(args) == 2L && args[1] == "peak") {
    x <- uniform_points(big_n)
    threshold <- uniform_threshold(big_n)
    if (args[2] != "build") {
        W <- spatial_weights(x, threshold, sparse = TRUE)
        set.seed(2)
        y <- x[, 1] + stats::rnorm(big_n)
        run <- function() consumers[[args[2]]](y, W)
    } else {
        run <- function() spatial_weights(x, threshold, sparse = TRUE)
    }
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(result <- run())[["elapsed"]]
    cat(vm_hwm() - before, utils::object.size(result), seconds, "\n")
    quit(save = "no")
}

# sf is needed; the peers, optional in `make bench`, are compared with
# when they are installed.
have <- function(p) requireNamespace(p, quietly = TRUE)
if (!have("sf")) stop("bench/sparse.R needs sf, which is not installed")
peers <- Filter(have, c("spdep", "rgeoda"))
for (p in c("sf", peers)) suppressPackageStartupMessages(invisible(loadNamespace(p)))
reps <- 3
med <- function(v) stats::median(v)
sparse_w <- function(x, t) spatial_weights(x, t, sparse = TRUE)
links <- function(W) length(W@x)

# `reps` rounds of ours() then reference(), each returning its value; the
# seconds of both in each round, and the first round's values.
paired <- function(ours, reference) {
    t <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("ours", "reference")))
    for (r in seq_len(reps)) {
        a <- timed_value(ours())
        b <- timed_value(reference())
        if (r == 1L) first <- list(ours = a$value, reference = b$value)
        t[r, ] <- c(a$seconds, b$seconds)
        rm(a, b)
    }
    c(list(seconds = t), first)
}

targets <- list()
target <- function(what, goal, figure, met) {
    targets[[length(targets) + 1L]] <<- sprintf("| %s | %s | %s | %s |", what, goal, figure,
                                                if (met) "met" else "not met")
    message(targets[[length(targets)]])
}
s <- function(v) sprintf("%.2f s", v)
absent <- function(what, goal, peer, why = NULL) {
    if (is.null(why)) why <- paste(peer, "is not installed")
    targets[[length(targets) + 1L]] <<- sprintf("| %s | %s | not run: %s | |", what, goal, why)
}

# ---- Growth: n = 1e6 against 1e5, uniform points ---------------------------

x6 <- uniform_points(big_n)
t6 <- uniform_threshold(big_n)
x5 <- uniform_points(1e5, 5)
t5 <- uniform_threshold(1e5)
growth <- paired(function() sparse_w(x6, t6), function() sparse_w(x5, t5))
links6 <- links(growth$ours)
links5 <- links(growth$reference)
per_link <- (growth$seconds[, 1] / links6) / (growth$seconds[, 2] / links5)
time6 <- med(growth$seconds[, 1])
time5 <- med(growth$seconds[, 2])
target(sprintf("n = 1e6 uniform, %.0f links: time", links6), "<= 10 s", s(time6), time6 <= 10)
target("time per link, n = 1e6 over n = 1e5", "<= 1.3", sprintf("%.2f", med(per_link)), med(per_link) <= 1.3)
W6 <- growth$ours
rm(growth)

# ---- Four local workers of a future plan, n = 1e6 --------------------------

if (have("future.apply")) {
    # Switching plans restarts the workers, so the runs of each plan come in
    # a block of their own, the workers started and the package loaded in
    # them first.
    old_plan <- future::plan(future::multisession, workers = 4)
    invisible(future.apply::future_lapply(1:4, function(i) quorvex::rcpp_spatial_weights(matrix(0, 1, 1), 1),
                                          future.seed = NULL))
    in_workers <- lapply(seq_len(reps), function(r) timed_value(sparse_w(x6, t6)))
    future::plan(future::sequential)
    alone <- lapply(seq_len(reps), function(r) timed_value(sparse_w(x6, t6)))
    future::plan(old_plan)
    stopifnot(identical(in_workers[[1]]$value, W6))
    seconds <- function(runs) med(vapply(runs, `[[`, 0, "seconds"))
    speedup <- seconds(alone) / seconds(in_workers)
    target(sprintf("n = 1e6: one process over 4 workers of a multisession plan (%s against %s), the same bits",
                   s(seconds(alone)), s(seconds(in_workers))),
           "> 1", sprintf("%.2f", speedup), speedup > 1)
    rm(in_workers, alone)
} else {
    targets[[length(targets) + 1L]] <- "| n = 1e6: one process over 4 workers of a future plan | > 1 | not run: no future.apply | |"
}

# ---- Clustered points against uniform ones, n = 1e6 ----------------------

# Most points in 40 Gaussian clusters of various spreads, the rest uniform.
clustered_points <- function(n, clusters = 40, share = 0.9) {
    set.seed(7)
    centres <- matrix(stats::runif(2 * clusters, 0.1, 0.9), clusters, 2)
    spread <- stats::runif(clusters, 0.005, 0.03)
    m <- round(share * n)
    of <- sample(clusters, m, replace = TRUE)
    x <- rbind(centres[of, ] + matrix(stats::rnorm(2 * m), m, 2) * spread[of],
               matrix(stats::runif(2 * (n - m)), n - m, 2))
    x[sample(n), ]
}
xc <- clustered_points(big_n)
# The threshold that gives as many links as the uniform set: on a sample of
# m points a threshold links a share m^2 / n^2 of the links it links on all
# points, and at these distances the links grow as its square.
m <- 1e5
sample_c <- xc[sample(big_n, m), ]
tc <- t6 / 4
for (i in 1:2) tc <- tc * sqrt(links6 * (m / big_n)^2 / links(sparse_w(sample_c, tc)))
clustered <- paired(function() sparse_w(xc, tc), function() sparse_w(x6, t6))
links_c <- links(clustered$ours)
ratio_c <- (clustered$seconds[, 1] / links_c) / (clustered$seconds[, 2] / links6)
target(sprintf("time per link, clustered (%.0f links) over uniform (%.0f links), n = 1e6", links_c, links6),
       "<= 2", sprintf("%.2f", med(ratio_c)), med(ratio_c) <= 2)
rm(clustered, xc, sample_c)

# ---- Longitude/latitude against the plane, n = 1e6 -----------------------

# Points uniform on the sphere within lon 0 to 10, lat 40 to 50, as an sf
# layer in WGS 84, and the distance in metres that gives about 30
# neighbours (the region's area on the package's sphere); the plane's
# points as an sf layer without a reference system, so that both calls
# read the coordinates from sf.
set.seed(11)
radius <- quorvex:::earth_radius
rad <- pi / 180
lonlat <- data.frame(lon = stats::runif(big_n, 0, 10),
                     lat = asin(stats::runif(big_n, sin(40 * rad), sin(50 * rad))) / rad)
sf_lonlat <- sf::st_as_sf(lonlat, coords = c("lon", "lat"), crs = 4326)
area <- radius^2 * 10 * rad * (sin(50 * rad) - sin(40 * rad))
t_lonlat <- sqrt(30 * area / (pi * big_n))
sf_plane <- sf::st_as_sf(as.data.frame(x6), coords = 1:2)
sphere <- paired(function() sparse_w(sf_lonlat, t_lonlat), function() sparse_w(sf_plane, t6))
links_l <- links(sphere$ours)
links_p <- links(sphere$reference)
stopifnot(links_p == links6)
ratio_l <- (sphere$seconds[, 1] / links_l) / (sphere$seconds[, 2] / links_p)
target(sprintf("time per link, lon/lat sf (%.0f links, %.0f m) over planar sf (%.0f links), n = 1e6",
               links_l, t_lonlat, links_p), "<= 1.5", sprintf("%.2f", med(ratio_l)), med(ratio_l) <= 1.5)
lonlat_seconds <- med(sphere$seconds[, 1])
plane_sf_seconds <- med(sphere$seconds[, 2])
rm(sphere, sf_lonlat, sf_plane, lonlat)

# ---- spdep, n = 20000 ------------------------------------------------------

if ("spdep" %in% peers) {
    n <- 20000
    x <- uniform_points(n, 20)
    t <- uniform_threshold(n)
    spdep_listw <- function(x, t) {
        nb <- spdep::dnearneigh(x, 0, t, bounds = c("GT", "LE"))
        inverse <- lapply(spdep::nbdists(nb, x), function(d) 1 / d)
        suppressWarnings(spdep::nb2listw(nb, glist = inverse, style = "W", zero.policy = TRUE))
    }
    spdep_run <- paired(function() sparse_w(x, t), function() spdep_listw(x, t))
    # The same links and, to rounding, the same weights.
    ours <- as_listw(spdep_run$ours)
    plain <- function(l) lapply(l, as.vector)
    stopifnot(identical(plain(ours$neighbours), plain(spdep_run$reference$neighbours)),
              isTRUE(all.equal(ours$weights, spdep_run$reference$weights, check.attributes = FALSE)))
    ratio_spdep <- spdep_run$seconds[, 2] / spdep_run$seconds[, 1]
    target(sprintf("n = 20000 (%d links): spdep's dnearneigh + nbdists + nb2listw over ours (%s against %s)",
                   links(spdep_run$ours), s(med(spdep_run$seconds[, 2])), s(med(spdep_run$seconds[, 1]))),
           ">= 50", sprintf("%.0f", med(ratio_spdep)), med(ratio_spdep) >= 50)
    rm(spdep_run, ours)
} else absent("n = 20000: spdep's dnearneigh + nbdists + nb2listw over ours", ">= 50", "spdep")

# ---- rgeoda, n = 1e5 ---------------------------------------------------------

# rgeoda's distance_weights() runs on several threads; ours runs on one.
# Both are timed on one core (this process pinned to it, and so the threads
# it starts) and rgeoda once more on all of them: the cores this process
# was given (NULL where the system cannot pin), which each pinned timing
# gives back.
allowed <- parallel::mcaffinity()
cores <- length(allowed)
on_one_core <- function(f) function() {
    parallel::mcaffinity(allowed[1L])
    on.exit(parallel::mcaffinity(allowed))
    f()
}
geoda_all_cores <- NA
if ("rgeoda" %in% peers && cores > 0L) {
    n <- 1e5
    sf5 <- sf::st_as_sf(as.data.frame(x5), coords = 1:2)
    geoda_w <- function() rgeoda::distance_weights(sf5, dist_thres = t5, is_inverse = TRUE)
    geoda <- paired(on_one_core(function() sparse_w(sf5, t5)), on_one_core(geoda_w))
    stopifnot(links(geoda$ours) == round(geoda$reference$mean_neighbors * n))
    ratio_geoda <- geoda$seconds[, 2] / geoda$seconds[, 1]
    target(sprintf("n = 1e5 (%d links), the same sf layer, one core each: rgeoda's distance_weights(is_inverse = TRUE) over ours (%s against %s)",
                   links(geoda$ours), s(med(geoda$seconds[, 2])), s(med(geoda$seconds[, 1]))),
           ">= 3", sprintf("%.2f", med(ratio_geoda)), med(ratio_geoda) >= 3)
    geoda_all_cores <- med(replicate(reps, timed_value(geoda_w())$seconds))
    rm(geoda, sf5)
} else absent("n = 1e5, one core each: rgeoda's distance_weights(is_inverse = TRUE) over ours", ">= 3", "rgeoda",
              if ("rgeoda" %in% peers) "this system cannot pin a process to a core")

# ---- The dense W, n = 20000, 0.5 % of the pairs linked ---------------------

n <- 20000
x <- uniform_points(n, 21)
t <- sqrt(0.005 / pi)
dense <- paired(function() sparse_w(x, t), function() spatial_weights(x, t))
rows <- sort(sample(n, 100))
stopifnot(identical(as.matrix(dense$ours[rows, ]), dense$reference[rows, ]))
share <- links(dense$ours) / n^2
ratio_dense <- dense$seconds[, 1] / dense$seconds[, 2]
target(sprintf("n = 20000, %.2f %% of the pairs linked: sparse over dense W (%s against %s)", 100 * share,
               s(med(dense$seconds[, 1])), s(med(dense$seconds[, 2]))),
       "<= 0.3", sprintf("%.2f", med(ratio_dense)), med(ratio_dense) <= 0.3)
rm(dense)
invisible(gc())

# ---- The consumers of W, n = 1e6 --------------------------------------------

# In each round W is built anew and each consumer is timed after it.
set.seed(2)
y <- x6[, 1] + stats::rnorm(big_n)
use <- matrix(NA_real_, reps, length(consumers) + 1L, dimnames = list(NULL, c("build", names(consumers))))
for (r in seq_len(reps)) {
    built <- timed_value(sparse_w(x6, t6))
    use[r, "build"] <- built$seconds
    for (name in names(consumers)) use[r, name] <- timed_value(consumers[[name]](y, built$value))$seconds
    rm(built)
}
over_build <- use[, -1L, drop = FALSE] / use[, "build"]
consumer_goal <- c(moran_test = 0.3, as_listw = 1.5)
for (name in names(consumer_goal)) {
    f <- med(over_build[, name])
    target(sprintf("n = 1e6: `%s` over building W", name), sprintf("<= %g", consumer_goal[[name]]),
           sprintf("%.2f", f), f <= consumer_goal[[name]])
}

# ---- Memory, fresh processes -----------------------------------------------

build_peak <- child_figures("sparse.R", "peak", "build")
target(sprintf("n = 1e6 uniform: peak memory beyond the coordinates, over the result's %.0f MB",
               build_peak[2] / 1e6), "<= 2", sprintf("%.2f", build_peak[1] / build_peak[2]),
       build_peak[1] / build_peak[2] <= 2)
consumer_peak <- lapply(stats::setNames(names(consumers), names(consumers)),
                        function(name) child_figures("sparse.R", "peak", name))

# ---- sparse.md ---------------------------------------------------------------

mb <- function(b) sprintf("%.0f MB", b / 1e6)
consumer_call <- c(moran_test = "moran_test(y, W)", as_listw = "as_listw(W)",
                   as_listw_symmetric = "as_listw(W, symmetric = TRUE)", geary_test = "geary_test(y, W)",
                   moran_mc = "moran_mc(y, W, nsim = 99)")
lines <- c(
    "# The sparse weights",
    "",
    made_by("bench/sparse.R", c(paste("Matrix", utils::packageVersion("Matrix")),
                                paste("sf", utils::packageVersion("sf")),
                                vapply(peers, function(p) paste(p, utils::packageVersion(p)), ""))),
    "",
    "`spatial_weights(x, threshold, sparse = TRUE)`. Unless stated, uniform random points in the unit square",
    "with the threshold sqrt(30 / (pi n)), about 30 neighbours a point. In each of 3 rounds a timing is",
    "followed by that of its reference; the figures are medians of the rounds (of their ratios for a",
    "ratio). Clustered points: 90 % in 40 Gaussian clusters (sd 0.005 to 0.03), the rest uniform, with the",
    sprintf("threshold %.6f found on a sample of 1e5 points so that the links match the uniform set's.", tc),
    "Longitude/latitude: points uniform on the sphere in lon 0 to 10, lat 40 to 50, an sf layer in",
    "EPSG:4326 and a threshold in metres; its reference is the uniform plane as an sf layer without a",
    "reference system, so that both read their coordinates from sf. spdep's pipeline is `dnearneigh(x, 0,",
    "t, bounds = c(\"GT\", \"LE\"))`, `nbdists()` and `nb2listw(style = \"W\")` with inverse distances; its",
    "list is checked to hold our links and weights. rgeoda is given the same sf layer as ours, and its",
    "links are checked to be as many as ours; rgeoda runs on several threads and ours on one, so both",
    "are timed with the process pinned to one core (`parallel::mcaffinity()`), and rgeoda once more on all cores.",
    "",
    "## Targets",
    "",
    "| measure | target | measured | |",
    "|---|---|---|---|",
    unlist(targets),
    "",
    "## Times",
    "",
    "| case | seconds (median) |",
    "|---|---|",
    sprintf("| n = 1e6 uniform, matrix | %.2f |", time6),
    sprintf("| n = 1e6 uniform, one fresh process | %.2f |", build_peak[3]),
    sprintf("| n = 1e5 uniform, matrix | %.2f |", time5),
    sprintf("| n = 1e6 uniform, planar sf layer | %.2f |", plane_sf_seconds),
    sprintf("| n = 1e6 lon/lat sf layer | %.2f |", lonlat_seconds),
    if (!is.na(geoda_all_cores)) {
        sprintf("| n = 1e5, rgeoda's distance_weights() on all %d cores | %.2f |", cores, geoda_all_cores)
    },
    "",
    sprintf("## The consumers of W, n = 1e6 (%.0f links, %s)", links6, mb(utils::object.size(W6))),
    "",
    "Time: in each round W is built, then each consumer runs on it; the medians of the rounds and of",
    "their ratios to the build. Memory: in a fresh process per call, the growth of the peak resident",
    "memory (`VmHWM`) during the call over the resident size before it (which holds the coordinates",
    "and W), and the size of the call's result.",
    "",
    "| call | time | over building W | peak memory growth | result |",
    "|---|---|---|---|---|",
    sprintf("| `spatial_weights(x, t, sparse = TRUE)` | %.2f s | 1 | %s (%.2f times the result) | %s |",
            med(use[, "build"]), mb(build_peak[1]), build_peak[1] / build_peak[2], mb(build_peak[2])),
    vapply(names(consumers), function(name) {
        p <- consumer_peak[[name]]
        sprintf("| `%s` | %.2f s | %.2f | %s | %s |", consumer_call[[name]], med(use[, name]),
                med(over_build[, name]), mb(p[1]), mb(p[2]))
    }, ""),
    ""
)
writeLines(lines, file.path(bench_dir, "sparse.md"))
cat(lines, sep = "\n")
