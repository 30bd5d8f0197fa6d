# Moran's I test on W: moran_test() against spdep's mat2listw() and
# moran.test() at n = 5000 (the same W given to both), and the peak memory of
# moran_test() at n = 20000 in a fresh R process. Writes bench/moran.md.
# Usage: Rscript bench/moran.R            (the whole benchmark)
#        Rscript bench/moran.R peak N     (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "methods.R"))

# Points as in the main benchmark, and a variable with a spatial trend.
moran_case <- function(n) {
    x <- bench_points(n, 2)
    list(W = quorvex::rcpp_spatial_weights(x, bench_threshold(2, "sparse")),
         y = x[, 1] + stats::rnorm(n))
}

if (length(args) == 2L && args[1] == "peak") {
    case <- moran_case(as.numeric(args[2]))
    invisible(gc())
    # Reset the high-water mark to the current resident size (Linux).
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(res <- quorvex::moran_test(case$y, case$W))[["elapsed"]]
    cat(vm_hwm() - before, before, seconds, "\n")
    quit(save = "no")
}

have_spdep <- requireNamespace("spdep", quietly = TRUE)
if (have_spdep) suppressPackageStartupMessages(invisible(loadNamespace("spdep")))
to_listw <- function(W) suppressWarnings(spdep::mat2listw(W, style = "W"))

n <- 5000
case <- moran_case(n)
W <- case$W
y <- case$y
# Bring the process's memory into use once (see bench/time.R).
warm <- matrix(0, n, n)
rm(warm)
invisible(gc())

reps <- 5
timed <- function(expr) {
    invisible(gc())
    start <- bench::hires_time()
    value <- expr
    list(seconds = as.numeric(bench::hires_time() - start), value = value)
}
times <- matrix(NA_real_, reps, 3, dimnames = list(NULL, c("quorvex", "mat2listw", "moran.test")))
for (r in seq_len(reps)) {
    ours <- timed(quorvex::moran_test(y, W))
    times[r, "quorvex"] <- ours$seconds
    if (have_spdep && r <= 3) {
        lw <- timed(to_listw(W))
        theirs <- timed(spdep::moran.test(y, lw$value, zero.policy = TRUE))
        times[r, c("mat2listw", "moran.test")] <- c(lw$seconds, theirs$seconds)
        fields <- function(t) c(t$statistic, t$p.value, t$estimate)
        stopifnot(isTRUE(all.equal(fields(ours$value), fields(theirs$value), tolerance = 1e-10)))
    }
}
med <- apply(times, 2, stats::median, na.rm = TRUE)
message(sprintf("n = %d: moran_test %.3f s, mat2listw %.3f s, moran.test %.3f s", n,
                med[["quorvex"]], med[["mat2listw"]], med[["moran.test"]]))

rscript <- file.path(R.home("bin"), "Rscript")
peak_n <- 20000
out <- system2(rscript, c(file.path(bench_dir, "moran.R"), "peak", peak_n), stdout = TRUE)
peak <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
w_bytes <- 8 * peak_n^2
message(sprintf("n = %d: moran_test %.2f s, %.0f MB beyond W", peak_n, peak[3], peak[1] / 1e6))

spdep_total <- med[["mat2listw"]] + med[["moran.test"]]
lines <- c(
    "# Moran's I test",
    "",
    sprintf("Made by `bench/moran.R` (`make bench`) on %s: %s, R %s, one thread.",
            format(Sys.Date()), trimws(sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            getRversion()),
    "Uniform random points in the unit square, k = 2, threshold 0.1 (about 3 % of the pairs linked);",
    "the variable is the first coordinate plus standard normal noise. Both methods get the same W from",
    "`rcpp_spatial_weights()` and agree to 1e-10 on every field of the test.",
    "",
    sprintf("## Time at n = %d (medians: %d runs of `moran_test`, %d of spdep)", n, reps, sum(!is.na(times[, 2]))),
    "",
    "| `moran_test(y, W)` | `mat2listw(W, style = \"W\")` | `moran.test(y, lw, zero.policy = TRUE)` | spdep in all | spdep / quorvex |",
    "|---|---|---|---|---|",
    if (have_spdep) {
        sprintf("| %.3f s | %.2f s | %.2f s | %.2f s | %.1f |", med[["quorvex"]], med[["mat2listw"]],
                med[["moran.test"]], spdep_total, spdep_total / med[["quorvex"]])
    } else {
        sprintf("| %.3f s | | | | (spdep is not installed) |", med[["quorvex"]])
    },
    "",
    sprintf("## Memory at n = %d, in a fresh R process", peak_n),
    "",
    "Growth of the peak resident memory (`VmHWM`) during the call, over the resident size just before",
    "it, which holds W.",
    "",
    "| W | resident before the call | growth during the call | peak over W | time |",
    "|---|---|---|---|---|",
    sprintf("| %.0f MB | %.0f MB | %.0f MB (%.2f W) | %.2f | %.2f s |", w_bytes / 1e6, peak[2] / 1e6,
            peak[1] / 1e6, peak[1] / w_bytes, (peak[1] + peak[2]) / w_bytes, peak[3])
)
writeLines(lines, file.path(bench_dir, "moran.md"))
cat(lines, sep = "\n")
