# The local tests under spatial randomness: on the Boston tracts of the
# vignette (spData's boston.utm), variables drawn independently of the
# points, the share of two-sided permutation p-values at most 0.05 of every
# local test, which should be about 0.05 (0.04 to 0.06); and the same seed
# giving identical results in one process and under plan(multisession,
# workers = 2). Writes bench/randomness.md; the plan's part is left out,
# saying why, without future or two spare cores.
# Usage: Rscript bench/randomness.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))
if (!requireNamespace("spData", quietly = TRUE)) stop("bench/randomness.R needs spData (the Boston tracts)")

e <- new.env()
utils::data("boston", package = "spData", envir = e)
xy <- e$boston.utm
n <- nrow(xy)
# Tracts within 3 km (UTM kilometres) of each other, inverse distances.
threshold <- 3
W <- spatial_weights(xy, threshold, sparse = TRUE)
links <- length(W@x) / n
isolated <- sum(Matrix::rowSums(W) == 0)
nsim <- 999
count <- 200

set.seed(2027)
X <- matrix(stats::rnorm(n * count), n, count)
# Positive values for Gi and Gi*, and the bivariate test's y: each test its
# own variables, so that no two share their p-values (a statistic that
# grows or falls with the lag of the same values, from the same draws, has
# the same two-sided p-values).
positive <- function() matrix(stats::rexp(n * count), n, count)
Y <- positive()
G <- positive()
S <- positive()
half <- matrix(stats::rbinom(n * count, 1, 0.5), n, count)
fifth <- matrix(stats::rbinom(n * count, 1, 0.2), n, count)

# The two-sided permutation p-values of a local test's result: its column
# "Pr(z != E(...)) Sim" of each variable, the points it tests.
p_values <- function(res) {
    frames <- if (is.data.frame(res)) list(res) else res
    unlist(lapply(frames, function(f) {
        p <- f[[grep("^Pr\\(z != .* Sim$", names(f))]]
        p[!is.na(p)]
    }), use.names = FALSE)
}

# Each local test, one call of `count` variables (local Geary of three
# variables at once: a call each of count / 4 triples).
triples <- split(seq_len(3 * (count %/% 4)), rep(seq_len(count %/% 4), each = 3))
tests <- list(
    list("local_moran()", function() local_moran(X, W, nsim)),
    list("local_moran(y = )", function() local_moran(X, W, nsim, y = Y)),
    list("local_g()", function() local_g(G, W, nsim)),
    list("local_g(star = TRUE)", function() local_g(S, W, nsim, star = TRUE)),
    list("local_geary()", function() local_geary(X, W, nsim)),
    list("local_geary(multivariate = TRUE), 3 variables",
         function() lapply(triples, function(t) local_geary(X[, t], W, nsim, multivariate = TRUE))),
    list("local_join_counts(), half 1s", function() local_join_counts(half, W, nsim = nsim)),
    list("local_join_counts(), a fifth 1s", function() local_join_counts(fifth, W, nsim = nsim)),
    list("local_join_counts(y = ), a fifth 1s each",
         function() local_join_counts(fifth[, 1:100], W, y = fifth[, 101:200] * (1 - fifth[, 1:100]),
                                      nsim = nsim)))

rows <- character()
for (test in tests) {
    set.seed(1)
    res <- test[[2]]()
    p <- p_values(res)
    share <- mean(p <= 0.05)
    message(sprintf("%s: %d p-values, %.4f at most 0.05", test[[1]], length(p), share))
    rows <- c(rows, sprintf("| `%s` | %d | %.4f | %s |", test[[1]], length(p), share,
                            if (share >= 0.04 && share <= 0.06) "yes" else "no"))
}

# ---- the same seed under a plan ----

plan_rows <- character()
plan_note <- NULL
if (!requireNamespace("future", quietly = TRUE)) {
    plan_note <- "The part under a plan is left out: future is not installed."
} else if (parallel::detectCores() < 3) {
    plan_note <- "The part under a plan is left out: it wants 3 cores, the machine has fewer."
} else {
    # Small pieces, so that 506 points make several for the two workers.
    options(quorvex.local_batch = nsim * 8, quorvex.plan_work = 0)
    calls <- tests[c(1:5, 7, 9)]
    run_all <- function() lapply(calls, function(test) {
        set.seed(1)
        list(res = test[[2]](), after = stats::runif(1))
    })
    future::plan(future::sequential)
    alone <- run_all()
    future::plan(future::multisession, workers = 2)
    shared <- run_all()
    future::plan(future::sequential)
    for (i in seq_along(calls)) {
        same <- identical(alone[[i]], shared[[i]])
        message(sprintf("%s: identical under plan(multisession, workers = 2): %s", calls[[i]][[1]], same))
        plan_rows <- c(plan_rows, sprintf("| `%s` | %s |", calls[[i]][[1]], if (same) "yes" else "no"))
    }
}

versions <- paste(c("spData", if (length(plan_rows)) "future"),
                  vapply(c("spData", if (length(plan_rows)) "future"), function(p) format(utils::packageVersion(p)), ""))
lines <- c(
    "# The local tests under spatial randomness",
    "",
    made_by("bench/randomness.R", versions),
    sprintf("The %d Boston tracts of the vignette (`spData::boston.utm`), linked within %g km (%.1f neighbours a",
            n, threshold, links),
    sprintf("tract, %d without); %d variables drawn independently of the tracts for each test, %d permutations,", isolated,
            count, nsim),
    "one seed. A share is that of the two-sided permutation p-values at most 0.05 over every tested point of",
    "every variable; under randomness it should be about 0.05 (0.04 to 0.06). The variables: standard normal",
    "(exponential for Gi and Gi*, whose values must be positive, and for the bivariate test's y), local Geary of",
    "three variables at once in 50 calls, the join counts of 0/1 variables with half or a fifth 1s (the",
    "bivariate one of x against a y that is never 1 where x is), tested where a point is 1 with a join.",
    "The join counts are whole numbers: the simulations that tie with the observed count, shared between",
    "the tails, make their test conservative, the more so the fewer values the counts take (the rarer the 1s).",
    "",
    "| test | p-values | share at most 0.05 | within 0.04 to 0.06 |",
    "|---|---|---|---|",
    rows,
    "",
    "## The same seed under a plan",
    "",
    if (length(plan_rows)) c(
        "Each test above but multivariate local Geary and the join counts of a fifth 1s, from `set.seed(1)`, in one process and",
        "under `plan(multisession, workers = 2)` with its work cut into pieces for both workers: results and the",
        "generator's state after the call `identical()`.",
        "",
        "| test | identical |",
        "|---|---|",
        plan_rows) else plan_note)
writeLines(lines, file.path(bench_dir, "randomness.md"))
