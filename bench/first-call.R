# The speed as a user meets it: the first call of a fresh R session, the
# package already loaded, against spdep's pipeline to the same dense matrix,
# also in a fresh session. Uniform points at n = 5000 and the Fiji
# earthquakes at common thresholds. Writes bench/first-call.md.
# Usage: Rscript bench/first-call.R                       (the whole benchmark)
#        Rscript bench/first-call.R once METHOD CASE T    (one fresh session)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))

points_of <- function(case) {
    if (case == "uniform") bench_points(5000, 2) else as.matrix(datasets::quakes[, c("long", "lat")])
}

if (length(args) == 4L && args[1] == "once") {
    x <- points_of(args[3])
    t <- as.numeric(args[4])
    # spdep as a user calls it, with its defaults but for the lower bound.
    call <- switch(args[2],
        quorvex = function() quorvex::spatial_weights(x, t),
        spdep = function() {
            nb <- spdep::dnearneigh(x, 0, t, bounds = c("GT", "LE"))
            inverse <- lapply(spdep::nbdists(nb, x), function(d) 1 / d)
            spdep::listw2mat(suppressWarnings(spdep::nb2listw(nb, glist = inverse, style = "W",
                                                              zero.policy = TRUE)))
        })
    suppressPackageStartupMessages(loadNamespace(args[2]))
    start <- bench::hires_time()
    W <- call()
    cat(as.numeric(bench::hires_time() - start), "\n")
    quit(save = "no")
}

if (!requireNamespace("spdep", quietly = TRUE)) stop("bench/first-call.R compares with spdep, which is not installed")
rscript <- file.path(R.home("bin"), "Rscript")
once <- function(method, case, t) {
    out <- system2(rscript, c(file.path(bench_dir, "first-call.R"), "once", method, case, t), stdout = TRUE)
    as.numeric(out[length(out)])
}
cases <- data.frame(case = c("uniform", "quakes", "quakes", "quakes"), t = c(0.1, 0.5, 1, 2),
                    n = c(5000, 1000, 1000, 1000))
rounds <- 5
rows <- lapply(seq_len(nrow(cases)), function(i) {
    times <- t(vapply(seq_len(rounds), function(r) {
        c(quorvex = once("quorvex", cases$case[i], cases$t[i]), spdep = once("spdep", cases$case[i], cases$t[i]))
    }, c(quorvex = 0, spdep = 0)))
    message(sprintf("%s, t = %g: quorvex %.3f s, spdep %.3f s", cases$case[i], cases$t[i],
                    stats::median(times[, "quorvex"]), stats::median(times[, "spdep"])))
    times
})

label <- c(uniform = "uniform points in the unit square", quakes = "Fiji earthquakes (`datasets::quakes`), degrees")
lines <- c(
    "# The first call of a session",
    "",
    made_by("bench/first-call.R", paste("spdep", utils::packageVersion("spdep"))),
    "Each time is one call in a fresh R process, the package loaded but nothing run yet:",
    "`spatial_weights(x, t)` against spdep's `dnearneigh(x, 0, t, bounds = c(\"GT\", \"LE\"))`, `nbdists`,",
    "`1/d`, `nb2listw(style = \"W\", zero.policy = TRUE)` and `listw2mat`, the same matrix. The two take",
    sprintf("turns, %d rounds; medians, and the median of the rounds' ratios.", rounds),
    "",
    "| points | n | threshold | quorvex | spdep | spdep / quorvex |",
    "|---|---|---|---|---|---|",
    vapply(seq_len(nrow(cases)), function(i) {
        tm <- rows[[i]]
        sprintf("| %s | %d | %g | %.3f s | %.3f s | %.1f |", label[[cases$case[i]]], cases$n[i], cases$t[i],
                stats::median(tm[, "quorvex"]), stats::median(tm[, "spdep"]),
                stats::median(tm[, "spdep"] / tm[, "quorvex"]))
    }, ""),
    "",
    "`bench/results.md` has the repeated calls of one session, where memory the process already holds",
    "makes quorvex faster still at small n."
)
writeLines(lines, file.path(bench_dir, "first-call.md"))
cat(lines, sep = "\n")
