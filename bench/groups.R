# Several samples at once against the loop a user writes without `group`:
# split the cells by section, build each section's W, test each, bind the
# rows. Tissue sections of the same size over the same square (their
# coordinates overlap, as imaged sections do), about 15 neighbours a cell,
# and genes in rows (genes by cells) with a pattern in some. Checks that the
# grouped results equal the loop's, then times both in pairs, under nice,
# with the pooled test on the block W alongside. Writes bench/groups.md.
# Usage: Rscript bench/groups.R [genes] [local variables] [pairs]
args <- as.numeric(commandArgs(trailingOnly = TRUE))
genes <- if (length(args) >= 1L) args[1] else 2000
local_vars <- if (length(args) >= 2L) args[2] else 4
pairs <- if (length(args) >= 3L) args[3] else 3
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

# `sections` sections of `spots` cells each in the unit square, the cells
# of all sections interleaved; the threshold that gives about 15
# neighbours; `count` genes, a third with a trend across the square.
sections_case <- function(sections, spots, count) {
    set.seed(sections)
    n <- sections * spots
    xy <- matrix(stats::runif(2 * n), ncol = 2)
    section <- factor(sprintf("s%03d", sample(rep(seq_len(sections), each = spots))))
    X <- matrix(stats::rnorm(count * n), count, n)
    trend <- seq_len(count) %% 3 == 0
    X[trend, ] <- X[trend, ] + rep(xy[, 1] * 2, each = sum(trend))
    rownames(X) <- sprintf("gene%04d", seq_len(count))
    list(xy = xy, section = section, X = X, threshold = sqrt(15 / (pi * spots)))
}

# The loop without `group`; with `built`, the sections' W given.
by_hand <- function(case, test, built = NULL) {
    rows <- lapply(levels(case$section), function(s) {
        m <- which(case$section == s)
        W <- if (is.null(built)) spatial_weights(case$xy[m, ], case$threshold, sparse = TRUE) else built[[s]]
        cbind(group = s, test(case$X[, m, drop = FALSE], W))
    })
    out <- do.call(rbind, rows)
    rownames(out) <- NULL
    out
}

grouped <- function(case, test) {
    W <- spatial_weights(case$xy, case$threshold, sparse = TRUE, group = case$section)
    test(case$X, W, group = case$section)
}

# The medians of `pairs` paired timings of a and b, and of their ratios.
paired <- function(a, b, pairs) {
    times <- t(vapply(seq_len(pairs), function(i) {
        c(timed_value(a())$seconds, timed_value(b())$seconds)
    }, numeric(2)))
    c(a = stats::median(times[, 1]), b = stats::median(times[, 2]), ratio = stats::median(times[, 1] / times[, 2]))
}

moran_rows <- function(X, W, ...) moran_test(X, W, variables = "rows", ...)

rows <- list()
checks <- character()
for (shape in list(c(36, 3000), c(360, 300))) {
    case <- sections_case(shape[1], shape[2], genes)
    label <- sprintf("%d sections of %d", shape[1], shape[2])
    # The results first, compared.
    mine <- grouped(case, moran_rows)
    theirs <- by_hand(case, moran_rows)
    checks <- c(checks, sprintf("%s, `moran_test()`: the grouped rows equal the loop's (all.equal: %s)",
                                label, isTRUE(all.equal(mine, theirs))))
    block <- spatial_weights(case$xy, case$threshold, sparse = TRUE, group = case$section)
    built <- lapply(split(seq_len(ncol(case$X)), case$section), function(m) block[m, m])
    t1 <- paired(function() grouped(case, moran_rows), function() by_hand(case, moran_rows), pairs)
    t0 <- paired(function() moran_rows(case$X, block, group = case$section),
                 function() by_hand(case, moran_rows, built), pairs)
    t2 <- paired(function() moran_rows(case$X, block, group = case$section), function() moran_rows(case$X, block),
                 pairs)
    rows[[length(rows) + 1L]] <- data.frame(case = label, what = sprintf("`moran_test()` of %d genes", genes),
                                            grouped = t1[["a"]], reference = "the loop", time = t1[["b"]],
                                            ratio = t1[["ratio"]],
                                            target = if (shape[1] == 36) "<= 1.0" else "<= 0.67 (1.5 times faster)")
    rows[[length(rows)]]$what <- sprintf("`moran_test()` of %d genes, W built", genes)
    rows[[length(rows) + 1L]] <- data.frame(case = label, what = "`moran_test(group = )`, W given",
                                            grouped = t0[["a"]], reference = "the loop of tests, the W given",
                                            time = t0[["b"]], ratio = t0[["ratio"]], target = "")
    rows[[length(rows) + 1L]] <- data.frame(case = label, what = "`moran_test(group = )`, W given",
                                            grouped = t2[["a"]], reference = "one test on the block W",
                                            time = t2[["b"]], ratio = t2[["ratio"]], target = "")
    # Local Moran's I with 999 permutations: with groups, against the same
    # call on the block W without them, and the loop; the loop's draws are
    # those of the grouped call from the same seed.
    x <- t(case$X[seq_len(local_vars), , drop = FALSE])
    local_group <- function() local_moran(x, block, nsim = 999, group = case$section)
    local_block <- function() local_moran(x, block, nsim = 999)
    local_loop <- function() {
        lapply(levels(case$section), function(s) {
            m <- which(case$section == s)
            local_moran(x[m, , drop = FALSE], spatial_weights(case$xy[m, ], case$threshold, sparse = TRUE), nsim = 999)
        })
    }
    set.seed(1)
    a <- local_group()
    set.seed(1)
    b <- local_loop()
    order <- unlist(split(seq_len(nrow(x)), case$section))
    same <- all(vapply(seq_len(local_vars), function(v) {
        mine <- a[[v]][order, ]
        theirs <- do.call(rbind, lapply(b, `[[`, v))
        rownames(mine) <- rownames(theirs) <- NULL
        isTRUE(all.equal(mine, theirs))
    }, NA))
    checks <- c(checks, sprintf("%s, `local_moran(nsim = 999)`: the grouped results equal the loop's (all.equal: %s)",
                                label, same))
    t3 <- paired(local_group, local_block, pairs)
    t4 <- paired(local_loop, local_block, pairs)
    rows[[length(rows) + 1L]] <- data.frame(case = label,
                                            what = sprintf("`local_moran(nsim = 999)` of %d variables", local_vars),
                                            grouped = t3[["a"]], reference = "the same on the block W, no groups",
                                            time = t3[["b"]], ratio = t3[["ratio"]], target = "<= 1.2")
    rows[[length(rows) + 1L]] <- data.frame(case = label, what = "the loop of `local_moran()`", grouped = t4[["a"]],
                                            reference = "the same on the block W, no groups", time = t4[["b"]],
                                            ratio = t4[["ratio"]], target = "")
    rm(case, block, built, mine, theirs, a, b)
    invisible(gc())
}
table <- do.call(rbind, rows)
lines <- c(
    "# Several samples at once",
    "",
    made_by("bench/groups.R", paste("Matrix", utils::packageVersion("Matrix"))),
    sprintf(paste("Sections of the same number of cells, uniform over the same unit square (their coordinates",
                  "overlap), about 15 neighbours a cell; %d genes in rows, a third with a trend. The loop is",
                  "what a user writes without `group`: split the cells, `spatial_weights()` of each section,",
                  "the test of each, the rows bound; the grouped call builds the block W with",
                  "`spatial_weights(group = )` and tests it with `group`. Timings under `nice`, in pairs (%d),",
                  "medians; the ratio is the median of the pairs' ratios, grouped over reference."), genes, pairs),
    "",
    paste0("- ", checks),
    "",
    "| case | grouped | time | reference | time | ratio | target |",
    "|---|---|---|---|---|---|---|",
    sprintf("| %s | %s | %.3f s | %s | %.3f s | %.2f | %s |", table$case, table$what, table$grouped, table$reference,
            table$time, table$ratio, table$target),
    "",
    "Where the time goes: the grouped global tests run the test of each group in turn, as the loop does,",
    "on blocks cut from the slots of W, so they gain on the loop only what it spends building each W. A",
    "single pass over the block W (the sums of each group from an indicator product) was tried and left",
    "out: with genes in rows its batches read a few rows of x across all cells, slower than the loop at",
    "2000 genes. With groups, `local_moran()` draws a table of permutations for each group, simulation by",
    "simulation with `sample.int()`, so that a group's draws are those of the group alone: 360 groups make",
    "360 times the calls of one table, and each batch, of one group's points, takes that group's largest",
    "number of neighbours.")
writeLines(lines, file.path(bench_dir, "groups.md"))
writeLines(lines)
