# Local Moran's I with 999 permutations against spdep's localmoran_perm()
# and rgeoda's local_moran() (its "lookup" mode on one thread, and its
# default on six), the analytical test against spdep's localmoran(), a
# sparse W of 1e5 and 1e6 points, and 100 variables in one call against 100
# calls. Writes bench/local.md; the rows of a peer that is not installed
# are left out.
# Usage: Rscript bench/local.R               (the whole benchmark)
#        Rscript bench/local.R peak N        (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

# Points on a jittered square grid (one a unit cell) and the row-standardised
# inverse-distance W of the pairs within sqrt(neighbours / pi) cells, as a
# dgCMatrix, found offset by offset: about `neighbours` a point. A variable
# with a trend across the grid and noise.
grid_case <- function(n, neighbours = 30) {
    set.seed(n)
    side <- ceiling(sqrt(n))
    gx <- (seq_len(n) - 1L) %% side
    gy <- (seq_len(n) - 1L) %/% side
    px <- gx + stats::runif(n, -0.25, 0.25)
    py <- gy + stats::runif(n, -0.25, 0.25)
    radius <- sqrt(neighbours / pi)
    reach <- ceiling(radius + 1)
    offsets <- expand.grid(dx = -reach:reach, dy = -reach:reach)
    offsets <- offsets[(offsets$dx != 0 | offsets$dy != 0) & sqrt(offsets$dx^2 + offsets$dy^2) <= radius + 0.71, ]
    links <- lapply(seq_len(nrow(offsets)), function(o) {
        tx <- gx + offsets$dx[o]
        ty <- gy + offsets$dy[o]
        j <- ty * side + tx + 1L
        i <- which(tx >= 0 & tx < side & ty >= 0 & j <= n)
        j <- j[i]
        d <- sqrt((px[i] - px[j])^2 + (py[i] - py[j])^2)
        near <- d <= radius
        list(i = i[near], j = j[near], w = 1 / d[near])
    })
    W <- Matrix::sparseMatrix(i = unlist(lapply(links, `[[`, "i")), j = unlist(lapply(links, `[[`, "j")),
                              x = unlist(lapply(links, `[[`, "w")), dims = c(n, n))
    rm(links)
    W@x <- W@x / Matrix::rowSums(W)[W@i + 1L]
    list(W = W, x = (px + py) / side + stats::rnorm(n))
}

# One call at n = N in this fresh process: its time, the most memory R's
# vectors took during it beyond those before it (W and x), by gc()'s "max
# used", and the growth of the peak resident memory over the resident size
# before it. The second is the smaller: building W left freed memory in the
# process's heap, which the call reuses without growing.
if (length(args) == 2L && args[1] == "peak") {
    case <- grid_case(as.numeric(args[2]))
    before <- gc(reset = TRUE)
    writeLines("5", "/proc/self/clear_refs")
    resident <- vm_rss()
    set.seed(1)
    seconds <- system.time(res <- local_moran(case$x, case$W, nsim = 999))[["elapsed"]]
    hwm <- vm_hwm()
    after <- gc()
    cat((sum(after[, 6]) - sum(before[, 2])) * 2^20, hwm - resident, seconds, length(case$W@x) / length(case$x), "\n")
    quit(save = "no")
}

have <- function(p) requireNamespace(p, quietly = TRUE)
med <- function(v) stats::median(v)
if (have("spdep")) {
    suppressPackageStartupMessages(invisible(loadNamespace("spdep")))
    # One process: no forked or socket workers for localmoran_perm().
    invisible(spdep::set.mcOption(FALSE))
    invisible(spdep::set.coresOption(NULL))
}
geoda <- have("rgeoda")
if (geoda) suppressPackageStartupMessages(invisible(loadNamespace("rgeoda")))

geoda_moran <- function(gw, x, method, threads) {
    rgeoda::local_moran(gw, data.frame(x = x), permutations = 999, permutation_method = method,
                        cpu_threads = threads)
}

# ---- n = 5000, 3 % of the pairs linked, 999 permutations -------------------

n <- 5000
points <- bench_points(n, 2)
W <- spatial_weights(points, bench_threshold(2, "sparse"))
x <- points[, 1] + points[, 2] + stats::rnorm(n, sd = 0.5)
links <- sum(W > 0) / n
lw <- if (have("spdep")) as_listw(W)
gw <- if (geoda) geoda_weights(W)
if (geoda) {
    # The same neighbours: rgeoda's local Moran reads the file's links but
    # weighs every neighbour alike, so that its values are those of the
    # binary W (to the variance's divisor), for the same work.
    check <- rgeoda::lisa_values(geoda_moran(gw, x, "lookup", 1))
    stopifnot(stats::cor(check, local_moran(x, (W > 0) * 1)$Ii) > 0.99999)
}
rounds <- 3
perm <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("quorvex", "spdep", "lookup")))
for (r in seq_len(rounds)) {
    set.seed(r)
    perm[r, "quorvex"] <- timed_value(local_moran(x, W, nsim = 999))$seconds
    if (have("spdep")) {
        perm[r, "spdep"] <- timed_value(spdep::localmoran_perm(x, lw, nsim = 999, zero.policy = TRUE))$seconds
    }
    if (geoda) perm[r, "lookup"] <- timed_value(geoda_moran(gw, x, "lookup", 1))$seconds
    message(sprintf("n = 5000, 999 permutations: %s", paste(sprintf("%s %.2f s", colnames(perm), perm[r, ]),
                                                           collapse = ", ")))
}
# Our time is paired with the peer's run right after it.
ratio <- function(m, a, b) med(m[, b] / m[, a])

# ---- nsim = 0 against localmoran() on a listw already built ----------------

S <- methods::as(W, "CsparseMatrix")
reps <- 9
exact <- matrix(NA_real_, reps, 3, dimnames = list(NULL, c("dense", "sparse", "spdep")))
for (r in seq_len(reps)) {
    exact[r, "dense"] <- timed_value(local_moran(x, W))$seconds
    exact[r, "sparse"] <- timed_value(local_moran(x, S))$seconds
    if (have("spdep")) exact[r, "spdep"] <- timed_value(spdep::localmoran(x, lw, zero.policy = TRUE))$seconds
}
message(sprintf("nsim = 0: dense W %.3f s, sparse W %.3f s, localmoran %.3f s", med(exact[, 1]), med(exact[, 2]),
                med(exact[, 3])))

# ---- 100 variables at n = 5000 ---------------------------------------------

X <- x + matrix(stats::rnorm(n * 100, sd = 0.5), n, 100)
many <- matrix(NA_real_, 2, 2, dimnames = list(NULL, c("one call", "100 calls")))
for (r in 1:2) {
    set.seed(r)
    many[r, 1] <- timed_value(local_moran(X, W, nsim = 999))$seconds
    set.seed(r)
    many[r, 2] <- timed_value(for (j in 1:100) local_moran(X[, j], W, nsim = 999))$seconds
    message(sprintf("100 variables: one call %.1f s, 100 calls %.1f s", many[r, 1], many[r, 2]))
}
rm(X, W, S, lw, gw)
invisible(gc())

# ---- n = 1e5, 30 neighbours, sparse W ----------------------------------------

big <- grid_case(1e5)
gw <- if (geoda) geoda_weights(big$W)
large <- matrix(NA_real_, 3, 3, dimnames = list(NULL, c("quorvex", "lookup", "default")))
for (r in seq_len(nrow(large))) {
    set.seed(r)
    large[r, "quorvex"] <- timed_value(local_moran(big$x, big$W, nsim = 999))$seconds
    if (geoda) {
        large[r, "lookup"] <- timed_value(geoda_moran(gw, big$x, "lookup", 1))$seconds
        large[r, "default"] <- timed_value(rgeoda::local_moran(gw, data.frame(x = big$x), 999))$seconds
    }
    message(sprintf("n = 1e5: %s", paste(sprintf("%s %.2f s", colnames(large), large[r, ]), collapse = ", ")))
}
big_links <- length(big$W@x) / 1e5
rm(big, gw)
invisible(gc())

# ---- n = 1e6, in a fresh process ---------------------------------------------

million <- child_figures("local.R", "peak", 1e6)
message(sprintf("n = 1e6: %.1f s, %.0f MB beyond W and x", million[3], million[1] / 2^20))

# ---- local.md -------------------------------------------------------------------

cell <- function(v, digits = 2) if (all(is.na(v))) "-" else sprintf(paste0("%.", digits, "f s"), med(v))
times <- function(v) if (all(is.na(v))) "-" else sprintf("%.1f", v)
versions <- c(if (have("spdep")) paste("spdep", utils::packageVersion("spdep")),
              if (geoda) paste("rgeoda", utils::packageVersion("rgeoda")))
lines <- c(
    "# Local Moran's I",
    "",
    made_by("bench/local.R", versions),
    "`local_moran()` runs on one thread (the reference BLAS); rgeoda's runs are named by their threads.",
    "Each time is the median of its rounds; in each round the calls take turns on the same data, and a ratio",
    "is the median of the rounds' ratios, each of a peer's run over ours right before it.",
    "",
    sprintf("## n = %d, 3 %% of the pairs linked (%.0f neighbours a point), 999 permutations", n, links),
    "",
    sprintf("Uniform random points in the unit square, threshold %g, dense W; %d rounds.", bench_threshold(2, "sparse"),
            rounds),
    "",
    "| `local_moran(x, W, 999)` | `spdep::localmoran_perm()` | rgeoda lookup, 1 thread | spdep / quorvex | rgeoda / quorvex |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s |", cell(perm[, 1]), cell(perm[, 2], 1), cell(perm[, 3]),
            times(ratio(perm, "quorvex", "spdep")), times(ratio(perm, "quorvex", "lookup"))),
    "",
    "## The same n without permutations",
    "",
    sprintf("`spdep::localmoran()` on the weights list already built; %d rounds.", reps),
    "",
    "| `local_moran(x, W)`, dense W | the same, W a dgCMatrix | `spdep::localmoran()` | spdep / dense | spdep / sparse |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s |", cell(exact[, 1], 3), cell(exact[, 2], 3), cell(exact[, 3], 3),
            times(ratio(exact, "dense", "spdep")), times(ratio(exact, "sparse", "spdep"))),
    "",
    "## 100 variables, n = 5000, 999 permutations",
    "",
    "One call with a matrix of 100 columns against 100 calls with one column each, from the same seed; 2 rounds.",
    "",
    "| one call | 100 calls | one / 100 |",
    "|---|---|---|",
    sprintf("| %s | %s | %.2f |", cell(many[, 1], 1), cell(many[, 2], 1), med(many[, 1] / many[, 2])),
    "",
    sprintf("## n = 100000, sparse W (%.1f neighbours a point), 999 permutations", big_links),
    "",
    "Points on a jittered square grid, inverse distances within sqrt(30 / pi) cells, a dgCMatrix; 3 rounds.",
    "",
    "| `local_moran(x, W, 999)` | rgeoda lookup, 1 thread | rgeoda default (complete), 6 threads | quorvex / lookup | quorvex / default |",
    "|---|---|---|---|---|",
    sprintf("| %s | %s | %s | %s | %s |", cell(large[, 1]), cell(large[, 2]), cell(large[, 3]),
            if (geoda) sprintf("%.2f", med(large[, 1] / large[, 2])) else "-",
            if (geoda) sprintf("%.2f", med(large[, 1] / large[, 3])) else "-"),
    "",
    sprintf("## n = 1e6, sparse W (%.1f neighbours a point), 999 permutations", million[4]),
    "",
    "The same grid, one call in a fresh R process. Memory beyond W and x: the most that R's vectors took during",
    "the call beyond those before it (`gc()`'s \"max used\", garbage not yet collected included), and the",
    "growth of the peak resident memory (`VmHWM`) over the resident size before the call, which is smaller:",
    "building W left freed memory in the process's heap, which the call reuses.",
    "",
    "| time | R's vectors beyond W and x | peak resident growth |",
    "|---|---|---|",
    sprintf("| %.1f s | %.0f MB | %.0f MB |", million[3], million[1] / 2^20, million[2] / 2^20))
writeLines(lines, file.path(bench_dir, "local.md"))
message("wrote ", file.path(bench_dir, "local.md"))
