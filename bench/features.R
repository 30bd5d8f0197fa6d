# Spatially variable features: the global tests of a whole sparse counts
# matrix on a sparse W, against the same features as a dense matrix, the
# genes-by-cells orientation against the cells-by-genes one, the memory of
# the largest call in a fresh process, the bivariate statistics of all
# pairs against one moran_test(), and Seurat's RunMoransI() on a Visium-
# sized section. Each ratio pairs two timings taken in turn in the same
# round, and is the median of the rounds' ratios. Writes bench/features.md;
# the rows of a peer that is not installed say so.
# Usage: Rscript bench/features.R               (the whole benchmark)
#        Rscript bench/features.R peak N P      (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))
library(Matrix)

# Cells jittered about a square grid of unit spacing, with the threshold
# that gives each about `neighbours` neighbours, and the sparse W.
tissue <- function(n, neighbours = 30) {
    set.seed(n)
    side <- ceiling(sqrt(n))
    xy <- cbind((seq_len(n) - 1) %% side, (seq_len(n) - 1) %/% side) + runif(2 * n, -0.3, 0.3)
    list(xy = xy, W = spatial_weights(xy, sqrt(neighbours / pi), sparse = TRUE))
}

# p features of counts on n cells, `density` of them non-zero, as a
# dgCMatrix cells by genes; the first tenth follow a smooth pattern.
counts <- function(n, p, density, xy, seed = 1) {
    set.seed(seed)
    wave <- 1 + sin(xy[, 1] / 10) * cos(xy[, 2] / 10)
    i <- lapply(seq_len(p), function(j) which(runif(n) < density * if (j <= p / 10) wave else 1))
    k <- lengths(i)
    new("dgCMatrix", i = as.integer(unlist(i)) - 1L, p = c(0L, cumsum(k)),
        x = as.double(rpois(sum(k), 1.5) + 1), Dim = c(as.integer(n), as.integer(p)),
        Dimnames = list(NULL, sprintf("gene%05d", seq_len(p))))
}

# One call at n = N, P features, in this fresh process: its time, the most
# memory R's vectors took during it beyond x and W (gc()'s "max used"), and
# the growth of the resident size's peak over the size before it.
if (length(args) == 3L && args[1] == "peak") {
    n <- as.numeric(args[2])
    case <- tissue(n)
    x <- counts(n, as.numeric(args[3]), 0.1, case$xy)
    W <- case$W
    case <- NULL
    before <- gc(reset = TRUE)
    writeLines("5", "/proc/self/clear_refs")
    resident <- vm_rss()
    seconds <- system.time(res <- moran_test(x, W))[["elapsed"]]
    hwm <- vm_hwm()
    after <- gc()
    cat((sum(after[, 6]) - sum(before[, 2])) * 2^20, hwm - resident, seconds, "\n")
    quit(save = "no")
}

have <- function(p) requireNamespace(p, quietly = TRUE)
med <- function(v) stats::median(v)
mb <- function(bytes) sprintf("%.0f MB", bytes / 2^20)
sec <- function(s) if (s < 1) sprintf("%.3f s", s) else sprintf("%.2f s", s)
# Timings taken in turn, `rounds` times: a matrix of seconds, a row a round
# and a column a call. With swap, every other round takes the calls in the
# reverse order, so that neither is always first.
rounds_of <- function(rounds, calls, swap = FALSE) {
    t(vapply(seq_len(rounds), function(r) {
        order <- if (swap && r %% 2 == 0) rev(seq_along(calls)) else seq_along(calls)
        seconds <- numeric(length(calls))
        for (k in order) seconds[k] <- timed_value(calls[[k]]())$seconds
        seconds
    }, numeric(length(calls))))
}
cores <- parallel::detectCores()
report <- c("# Spatially variable features", "",
            made_by("bench/features.R", c(paste("Matrix", packageVersion("Matrix")),
                                          if (have("Seurat")) paste("Seurat", packageVersion("Seurat")))),
            sprintf("%d cores; every call here runs on one (the reference BLAS).", cores),
            "Each time is the median of its rounds; each ratio the median of the rounds' ratios of calls taken in turn.",
            "")
n <- 50000
case <- tissue(n)
W <- case$W
message("W: ", round(length(W@x) / n, 1), " neighbours a cell")

# All 5000 features, both orientations, and the memory of the call.
x <- counts(n, 5000, 0.1, case$xy)
xt <- t(x)
times <- rounds_of(4, list(function() moran_test(x, W), function() moran_test(xt, W, variables = "rows")),
                   swap = TRUE)
peak <- child_figures("features.R", "peak", n, 5000)
report <- c(report, sprintf("## n = %d cells, %.1f neighbours a cell, 5000 features at 10 %% density", n,
                            length(W@x) / n), "",
            sprintf("`x` a dgCMatrix of %s (as a dense matrix %s); `moran_test()` under randomisation; 4 rounds, taking turns which goes first.",
                    mb(as.numeric(object.size(x))), mb(8 * n * 5000)), "",
            "| cells by genes | genes by cells | rows / columns | R's memory beyond x and W | peak resident growth |",
            "|---|---|---|---|---|",
            sprintf("| %s | %s | %.2f | %s | %s |", sec(med(times[, 1])), sec(med(times[, 2])),
                    med(times[, 2] / times[, 1]), mb(peak[1]), mb(peak[2])), "")
rm(xt)

# 1000 of them, sparse against the same features as a dense matrix.
x1 <- x[, 1:1000]
rm(x)
d1 <- as.matrix(x1)
times <- rounds_of(3, list(function() moran_test(x1, W), function() moran_test(d1, W)))
report <- c(report, "## 1000 of those features, sparse and dense", "",
            "The same 1000 features as a dgCMatrix and as a base matrix; 3 rounds.", "",
            "| sparse x | dense x | sparse / dense |", "|---|---|---|",
            sprintf("| %s | %s | %.2f |", sec(med(times[, 1])), sec(med(times[, 2])),
                    med(times[, 1] / times[, 2])), "")

# The lag of a batch of 250 of them: W times the batch made dense, as the
# tests take it, against W times the sparse batch (a sparse product).
b <- x1[, 1:250]
times <- rounds_of(3, list(function() W %*% as.matrix(b), function() W %*% b))
report <- c(report, "The lag of a batch of 250 of those features: `W %*% as.matrix(b)` (what the tests take) against the sparse product `W %*% b`; 3 rounds.", "",
            "| dense batch | sparse batch | sparse / dense |", "|---|---|---|",
            sprintf("| %s | %s | %.2f |", sec(med(times[, 1])), sec(med(times[, 2])),
                    med(times[, 2] / times[, 1])), "")
rm(d1, b)

# Bivariate I and L of all pairs of 500 features against one moran_test().
x5 <- x1[, 1:500]
rm(x1)
times <- rounds_of(2, list(function() moran_test(x5, W), function() bivariate_moran(x5, W)))
report <- c(report, "## All pairs of 500 features", "",
            "`bivariate_moran(x, W)` (I and Lee's L of the 250000 pairs) against `moran_test(x, W)` of the same 500 features; 2 rounds.", "",
            "| `moran_test()` | `bivariate_moran()` | bivariate / test |", "|---|---|---|",
            sprintf("| %s | %s | %.2f |", sec(med(times[, 1])), sec(med(times[, 2])),
                    med(times[, 2] / times[, 1])), "")
rm(x5, W, case)
invisible(gc())

# Seurat on 3000 spots and 2000 genes held genes by cells. RunMoransI()
# builds its weights once and then tests gene by gene, so its time for all
# genes is taken from two runs on fewer, as that of the smaller run plus
# the per-gene slope between the two times the genes left.
spots <- tissue(3000, neighbours = 6)
genes <- t(counts(3000, 2000, 0.1, spots$xy, seed = 2))
ours <- function() {
    W <- spatial_weights(spots$xy, sqrt(6 / pi), sparse = TRUE)
    res <- moran_test(genes, W, variables = "rows", p.adjust = "BH")
    res[order(res$p.value, -res$I), ]
}
report <- c(report, "## Against Seurat: 3000 spots, 2000 genes genes by cells", "")
if (have("Seurat")) {
    engine <- if (have("Rfast2")) "Rfast2" else if (have("ape")) "ape" else NA
    few <- c(10, 40)
    rounds <- 2
    seurat <- function(k) function() Seurat::RunMoransI(genes[seq_len(k), ], spots$xy, verbose = FALSE)
    times <- rounds_of(rounds, list(ours, seurat(few[1]), ours, seurat(few[2])))
    whole <- times[, 2] + (2000 - few[1]) * (times[, 4] - times[, 2]) / diff(few)
    report <- c(report,
                sprintf("`Seurat::RunMoransI()` (with %s) on %d and %d genes, its time for 2000 genes as the first plus the per-gene slope between them; quorvex from the coordinates (`spatial_weights(..., sparse = TRUE)`, about 6 neighbours a spot) to the table of all 2000 genes, adjusted (BH) and ranked; %d rounds.",
                        engine, few[1], few[2], rounds), "",
                "| quorvex, 2000 genes | Seurat, a gene | Seurat, 2000 genes | Seurat / quorvex |", "|---|---|---|---|",
                sprintf("| %s | %s | %s | %.0f |", sec(med(c(times[, 1], times[, 3]))),
                        sec(med((times[, 4] - times[, 2]) / diff(few))), sec(med(whole)),
                        med(whole / ((times[, 1] + times[, 3]) / 2))), "")
} else {
    report <- c(report, "Seurat is not installed: not measured.", "")
}
writeLines(report, file.path(bench_dir, "features.md"))
cat(report, sep = "\n")
