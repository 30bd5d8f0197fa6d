# The dense weights against the floor, the literal code, base R and spdep:
# times every method in one R process per table (bench/children/time.R),
# measures peak memory in a fresh process per call (bench/children/peak.R),
# and writes bench/results.md, with bench/kernel.md, bench/profile.md and
# bench/large.md appended, and bench/time-vs-n.png (also shown in the README).
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
rscript <- file.path(R.home("bin"), "Rscript")
if (!nzchar(Sys.getenv("QUORVEX_BENCH_CACHE"))) {
    Sys.setenv(QUORVEX_BENCH_CACHE = file.path(tempdir(), "literal"))
}
have_spdep <- requireNamespace("spdep", quietly = TRUE)
if (!have_spdep) message("spdep is not installed: its column stays empty")
method_names <- names(methods)
if (!have_spdep) method_names <- setdiff(method_names, "spdep")
methods <- methods[method_names]

tables <- expand.grid(kind = c("sparse", "all"), k = 2:3, stringsAsFactors = FALSE)
timings <- list()
for (r in seq_len(nrow(tables))) {
    out <- tempfile(fileext = ".rds")
    status <- system2(rscript, c(file.path(bench_dir, "children", "time.R"), tables$k[r], tables$kind[r], out),
                      env = if (!have_spdep) "QUORVEX_BENCH_NO_SPDEP=1")
    if (status != 0) stop("timing run failed: k = ", tables$k[r], ", ", tables$kind[r])
    timings[[r]] <- readRDS(out)
}
timings <- do.call(rbind, timings)

# Peak memory for the planar tables, one fresh process per method and size.
peaks <- list()
for (kind in c("sparse", "all")) {
    for (n in unique(timings$n)) {
        for (name in method_names) {
            if (n > max_n(name, kind, 2)) next
            out <- system2(rscript, c(file.path(bench_dir, "children", "peak.R"), name, n, 2, kind), stdout = TRUE)
            peaks[[length(peaks) + 1]] <- data.frame(method = name, n = n, k = 2, kind = kind,
                                                     peak = as.numeric(out[length(out)]))
        }
    }
}
peaks <- do.call(rbind, peaks)

# ---- results.md -----------------------------------------------------------

fmt_time <- function(s) ifelse(is.na(s), "", ifelse(s < 0.1, sprintf("%.4f", s), sprintf("%.3f", s)))
fmt_ratio <- function(r) ifelse(is.na(r), "", sprintf("%.2f", r))
kind_label <- c(sparse = "threshold linking about 3 % of pairs", all = "infinite threshold (all pairs linked)")

lines <- c(
    "# Benchmark",
    "",
    sprintf("Made by `bench/results.R` (`make bench`) on %s: %s, %d cores, R %s, one thread.",
            format(Sys.Date()), cpu_model(),
            parallel::detectCores(), getRversion()),
    "Uniform random points; every time is the median of repeated runs in one R process per table (9 up to",
    "n = 2500, 7 up to 10000, 5 beyond; the slower methods 5 at most), the methods taking turns within each round,",
    "after a warm-up that brings the process's memory into use. Each quorvex call is followed at once by the floor,",
    "and **quorvex / floor** is the median of these per-pair ratios. Methods:",
    "",
    "- **quorvex**: `rcpp_spatial_weights(x, t)`;",
    "- **floor**: `matrix(0, n, n)`, allocating and writing an R matrix of the result's size once;",
    "- **literal**: the definition followed to the letter in C++ (Armadillo row views, `norm`, `accu`,",
    "  a zero-filled `arma::mat` copied into R by Rcpp), compiled with `Rcpp::sourceCpp` (`bench/cpp/literal.cpp`);",
    "- **base**: `as.matrix(dist(x))`, `1/d`, mask, divide by `rowSums`;",
    "- **spdep**: `dnearneigh(x, 0, t, bounds = c(\"GT\", \"LE\"), use_kd_tree = FALSE)`, `nbdists`,",
    "  `1/d`, `nb2listw(style = \"W\", zero.policy = TRUE)`, `listw2mat`.",
    "",
    "Up to n = 2000 (32 MB) and at times at 2500 the C library serves the floor from memory the process already",
    "holds, so there quorvex / floor compares the kernel with a write to warm memory; from n = 5000 on, both take",
    "fresh pages from the system. The other ratios are each method's median time over quorvex's (above 1: quorvex",
    "is faster).",
    ""
)
slow <- setdiff(method_names, c("quorvex", "floor"))
for (r in seq_len(nrow(tables))) {
    kind <- tables$kind[r]
    k <- tables$k[r]
    tab <- timings[timings$kind == kind & timings$k == k, ]
    ns <- sort(unique(tab$n))
    sec <- sapply(method_names, function(m) sapply(ns, function(n) {
        v <- tab$seconds[tab$method == m & tab$n == n]
        if (length(v)) v else NA
    }))
    if (length(ns) == 1) sec <- matrix(sec, 1, dimnames = list(NULL, method_names))
    over_floor <- sapply(ns, function(n) tab$over_floor[tab$method == "quorvex" & tab$n == n])
    ratio <- sec / sec[, "quorvex"]
    lines <- c(lines, sprintf("## k = %d, %s (t = %s)", k, kind_label[[kind]], format(bench_threshold(k, kind))), "",
               paste0("| n | quorvex (s) | floor (s) | quorvex / floor | ",
                      paste(paste0(slow, " (s)"), collapse = " | "), " | ",
                      paste(paste0(slow, " / quorvex"), collapse = " | "), " |"),
               paste0("|", strrep("---|", 4 + 2 * length(slow))))
    for (i in seq_along(ns)) {
        lines <- c(lines, paste0("| ", ns[i], " | ", paste(fmt_time(sec[i, c("quorvex", "floor")]), collapse = " | "),
                                 " | ", fmt_ratio(over_floor[i]), " | ",
                                 paste(fmt_time(sec[i, slow]), collapse = " | "), " | ",
                                 paste(fmt_ratio(ratio[i, slow]), collapse = " | "), " |"))
    }
    lines <- c(lines, "")
}

lines <- c(lines, "## Peak memory per call, k = 2", "",
           "Growth of a fresh R process's peak resident memory (`VmHWM`) during one call, over the",
           "result's own size of 8 n^2 bytes.", "")
for (kind in c("sparse", "all")) {
    tab <- peaks[peaks$kind == kind, ]
    ns <- sort(unique(tab$n))
    lines <- c(lines, sprintf("### %s", kind_label[[kind]]), "",
               paste0("| n | result (MB) | ", paste(method_names, collapse = " | "), " |"),
               paste0("|", strrep("---|", length(method_names) + 2)))
    for (n in ns) {
        cells <- sapply(method_names, function(m) {
            v <- tab$peak[tab$method == m & tab$n == n]
            if (length(v)) sprintf("%.0f MB (%.2f)", v / 1e6, v / (8 * n^2)) else ""
        })
        lines <- c(lines, sprintf("| %d | %.0f | %s |", n, 8 * n^2 / 1e6, paste(cells, collapse = " | ")))
    }
    lines <- c(lines, "")
}

# Written by bench/kernel.R, by hand (bench/profile.md) and by bench/large.R.
for (part in c("kernel.md", "profile.md", "large.md")) {
    f <- file.path(bench_dir, part)
    if (file.exists(f)) lines <- c(lines, readLines(f), "")
}
writeLines(lines, file.path(bench_dir, "results.md"))

# ---- the picture ------------------------------------------------------------

png_file <- file.path(bench_dir, "time-vs-n.png")
plot_times(timings, tables, method_names, png_file)
# The README shows the same picture.
file.copy(png_file, file.path(dirname(bench_dir), "man", "figures", "time-vs-n.png"), overwrite = TRUE)
message("wrote ", file.path(bench_dir, "results.md"), " and ", png_file)
