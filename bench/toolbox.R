# The statistics beyond Moran's I against their targets: join_counts() of a
# factor of 10 categories with 999 permutations at n = 1e5 against one
# moran_mc(nsim = 999) on the same W; at n = 5000 every permutation test
# with 999 permutations against spdep's counterpart on the same W
# (joincount.mc(), localG_perm() on the self-included list, localC_perm(),
# localmoran_bv(), local_joincount_uni()) and general_g_test() against
# globalG.test(); at n = 1e5 the local tests on one core against rgeoda's
# on 6 threads, on the same neighbours. Writes bench/toolbox.md; the rows
# of a peer that is missing, or that want more cores than the machine has,
# are left out, saying why.
# Usage: Rscript bench/toolbox.R
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))

cores <- parallel::detectCores()
message(sprintf("%d cores", cores))
spdep <- requireNamespace("spdep", quietly = TRUE)
if (spdep) {
    suppressPackageStartupMessages(invisible(loadNamespace("spdep")))
    # One process: no forked or socket workers for the permutations.
    invisible(spdep::set.mcOption(FALSE))
    invisible(spdep::set.coresOption(NULL))
}
geoda <- requireNamespace("rgeoda", quietly = TRUE)
if (geoda) suppressPackageStartupMessages(invisible(loadNamespace("rgeoda")))
# rgeoda's 6 threads and our one process, each on a core of its own.
geoda_cores <- cores >= 7
skipped <- c(if (!spdep) "The rows against spdep are left out: spdep is not installed.",
             if (!geoda) "The rows against rgeoda are left out: rgeoda is not installed.",
             if (geoda && !geoda_cores) sprintf("The rows against rgeoda are left out: its 6 threads and our process want 7 cores, the machine has %d.", cores))
med <- function(v) stats::median(v)
for (s in skipped) message(s)

# Uniform points in a square of n unit cells, the sparse W of the pairs
# within sqrt(30 / pi) cells (about 30 neighbours a point), a factor of 10
# categories that follow the first axis in part, and a non-negative
# variable with a trend.
uniform_case <- function(n) {
    set.seed(n)
    side <- sqrt(n)
    xy <- cbind(stats::runif(n, 0, side), stats::runif(n, 0, side))
    band <- pmin(10L, as.integer(xy[, 1] / side * 10) + 1L)
    shuffled <- sample.int(10L, n, TRUE)
    category <- ifelse(stats::runif(n) < 0.3, band, shuffled)
    x <- xy[, 1] / side + stats::rexp(n)
    list(W = spatial_weights(xy, sqrt(30 / pi), sparse = TRUE), f = factor(letters[category]), x = x,
         y = x + stats::rnorm(n), v = xy[, 2] / side + stats::rnorm(n),
         rare = as.integer(x > stats::quantile(x, 0.85)))
}

# The binary W of W's links.
links_of <- function(W) {
    W@x[] <- 1
    W
}

# `rounds` rounds of f() and then of its reference g(), in turn: the median
# times and the median of the rounds' ratios (f over g).
paired <- function(f, g, rounds) {
    t <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("f", "g")))
    for (r in seq_len(rounds)) {
        set.seed(r)
        t[r, "f"] <- timed_value(f())$seconds
        set.seed(r)
        t[r, "g"] <- timed_value(g())$seconds
    }
    list(f = med(t[, "f"]), g = med(t[, "g"]), ratio = med(t[, "f"] / t[, "g"]))
}

rows <- character()
add <- function(case, reference, res, ratio, target) {
    message(sprintf("%s: %.2f s, %s %.2f s, %s", case, res$f, reference, res$g, ratio))
    rows <<- c(rows, sprintf("| %s | %.2f s | %s | %.2f s | %s | %s |", case, res$f, reference, res$g, ratio, target))
}

big <- uniform_case(1e5)
res <- paired(function() join_counts(big$f, big$W, nsim = 999),
              function() moran_mc(big$x, big$W, 999), 3)
add("join_counts(nsim = 999), 10 categories, n = 1e5", "moran_mc(nsim = 999)", res,
    sprintf("%.2f times", res$ratio), "at most 2 times")
rm(big)
invisible(gc())

if (spdep) {
    small <- uniform_case(5000)
    links <- links_of(small$W)
    lw <- spdep::mat2listw(as.matrix(links), style = "B")
    res <- paired(function() join_counts(small$f, small$W, nsim = 999),
                  function() spdep::joincount.mc(small$f, lw, 999), 3)
    add("join_counts(nsim = 999), 10 categories, n = 5000", "spdep::joincount.mc(nsim = 999)", res,
        sprintf("%.0f times faster", 1 / res$ratio), "at least 30 times faster")
    # The local tests: Gi* on the binary links with the point among its
    # neighbours (the weight of its nearest, 1), as include.self() makes
    # the list; the others on the row-standardised W.
    lw_self <- spdep::nb2listw(spdep::include.self(lw$neighbours), style = "B")
    lw_w <- as_listw(small$W)
    rare <- factor(small$rare)
    local_cases <- list(
        list("local_g(star = TRUE, nsim = 999), n = 5000", "spdep::localG_perm(nsim = 999), self included",
             function() local_g(small$x, links, 999, star = TRUE),
             function() spdep::localG_perm(small$x, lw_self, 999)),
        list("local_geary(nsim = 999), n = 5000", "spdep::localC_perm(nsim = 999)",
             function() local_geary(small$x, small$W, 999),
             function() spdep::localC_perm(small$x, lw_w, nsim = 999)),
        list("local_moran(y = , nsim = 999), n = 5000", "spdep::localmoran_bv(nsim = 999)",
             function() local_moran(small$x, small$W, 999, y = small$y),
             function() spdep::localmoran_bv(small$x, small$y, lw_w, nsim = 999)),
        list("local_join_counts(nsim = 999), n = 5000", "spdep::local_joincount_uni(nsim = 999)",
             function() local_join_counts(small$rare, links, nsim = 999),
             function() spdep::local_joincount_uni(rare, "1", lw, nsim = 999)))
    for (case in local_cases) {
        res <- paired(case[[3]], case[[4]], 3)
        add(case[[1]], case[[2]], res, sprintf("%.0f times faster", 1 / res$ratio), "at least 30 times faster")
    }
    res <- paired(function() for (i in 1:20) general_g_test(small$x, links),
                  function() for (i in 1:20) spdep::globalG.test(small$x, lw), 3)
    res$f <- res$f / 20
    res$g <- res$g / 20
    add("general_g_test(), n = 5000", "spdep::globalG.test()", res, sprintf("%.0f times faster", 1 / res$ratio),
        "none")
    rm(small, links, lw, lw_self, lw_w)
    invisible(gc())
}

if (geoda && geoda_cores) {
    big <- uniform_case(1e5)
    links <- links_of(big$W)
    gw <- geoda_weights(links)
    both <- data.frame(x = big$x, y = big$y)
    three <- data.frame(x = big$x, y = big$y, v = big$v)
    geoda_cases <- list(
        list("local_g(star = TRUE, nsim = 999), n = 1e5", "rgeoda::local_gstar()",
             function() local_g(big$x, links, 999, star = TRUE),
             function() rgeoda::local_gstar(gw, both["x"], 999, cpu_threads = 6)),
        list("local_geary(nsim = 999), n = 1e5", "rgeoda::local_geary()",
             function() local_geary(big$x, big$W, 999),
             function() rgeoda::local_geary(gw, both["x"], 999, cpu_threads = 6)),
        list("local_geary(multivariate = TRUE, nsim = 999), 3 variables, n = 1e5", "rgeoda::local_multigeary()",
             function() local_geary(three, big$W, 999, multivariate = TRUE),
             function() rgeoda::local_multigeary(gw, three, 999, cpu_threads = 6)),
        list("local_moran(y = , nsim = 999), n = 1e5", "rgeoda::local_bimoran()",
             function() local_moran(big$x, big$W, 999, y = big$y),
             function() rgeoda::local_bimoran(gw, both, 999, cpu_threads = 6)),
        list("local_join_counts(nsim = 999), n = 1e5", "rgeoda::local_joincount()",
             function() local_join_counts(big$rare, links, nsim = 999),
             function() rgeoda::local_joincount(gw, data.frame(rare = big$rare), 999, cpu_threads = 6)))
    for (case in geoda_cases) {
        res <- paired(case[[3]], case[[4]], 3)
        add(case[[1]], paste(case[[2]], "on 6 threads"), res, sprintf("%.2f times", res$ratio), "at most 0.5 times")
    }
    rm(big, links, gw)
    invisible(gc())
}

# ---- where the time goes ----

# Rprof's shares (%) of the time of `rounds` calls of f() spent in
# `functions`: their own time for the operators and for the function whose
# R arithmetic is meant, their whole time (what they call included) for
# the others.
profile_shares <- function(f, rounds, own, whole = character()) {
    file <- tempfile(fileext = ".out")
    on.exit(unlink(file))
    utils::Rprof(file, interval = 0.001)
    for (r in seq_len(rounds)) f()
    utils::Rprof(NULL)
    s <- utils::summaryRprof(file)
    # summaryRprof() names its rows by the functions in quotes.
    quoted <- function(f) paste0("\"", f, "\"")
    shares <- c(s$by.self[quoted(own), "self.pct"], s$by.total[quoted(whole), "total.pct"])
    shares[is.na(shares)] <- 0
    setNames(shares, c(own, whole))
}
profile_rows <- character()
if (spdep) {
    small <- uniform_case(5000)
    links <- links_of(small$W)
    geary <- profile_shares(function() local_geary(small$x, small$W, 999), 5,
                            c("%*%", ".colSums", "permute_combined"))
    counts <- profile_shares(function() local_join_counts(small$rare, links, nsim = 999), 20,
                             c("%*%", ".colSums"), "local_draws")
    joins <- profile_shares(function() join_counts(small$f, small$W, nsim = 999), 3, c("tabulate", "sample.int"))
    profile_rows <- c(
        "Where the time goes at n = 5000 (Rprof) in the cases that miss their targets:",
        "",
        sprintf("- `local_geary(nsim = 999)`: %.0f %% in the products of the drawn values with the weights (`%%*%%`,",
                geary[["%*%"]]),
        sprintf("  one for z and one for z^2, two per variable), %.0f %% in the column sums over the simulated",
                geary[[".colSums"]]),
        sprintf("  statistics (the counts above and below, the sums, the squares), %.0f %% in the batches'",
                geary[["permute_combined"]]),
        "  arithmetic in R (each term's differences scaled by its coefficients and added). Three variables at",
        "  once make six products and six such terms: the time grows with the variables, rgeoda's less so.",
        sprintf("- `local_join_counts(nsim = 999)`: %.0f %% in the products and %.0f %% in the column sums of the",
                counts[["%*%"]], counts[[".colSums"]]),
        sprintf("  tested points' batches, %.0f %% in drawing the table of draws (a `sample.int()` a simulation),",
                counts[["local_draws"]]),
        "  a cost fixed whatever the number of points tested, which weighs where they are few.",
        sprintf("- `join_counts(nsim = 999)`: %.0f %% in tabulating the links of each simulation by the pair of",
                joins[["tabulate"]]),
        sprintf("  their ends' categories, %.0f %% in drawing the permutations (`sample.int(n)`, as `moran_mc()` does).",
                joins[["sample.int"]]))
    rm(small, links)
    invisible(gc())
}

versions <- c(if (spdep) paste("spdep", utils::packageVersion("spdep")),
              if (geoda) paste("rgeoda", utils::packageVersion("rgeoda")))
lines <- c(
    "# Join counts, General G and the local toolbox",
    "",
    made_by("bench/toolbox.R", versions),
    sprintf("The machine has %d cores; every call of quorvex here runs in one process, without a future plan,", cores),
    "and spdep's too; rgeoda's run on its 6 threads. Each case runs in rounds, the call and then its",
    "reference in turn on the same data; a time is the median of its rounds, the ratio the median of the",
    "rounds' ratios. The points are uniform in a square of n unit cells, linked within sqrt(30 / pi) cells",
    "(about 30 neighbours a point), W their inverse distances; the factor's 10 categories follow the first",
    "axis at 30 % of the points; the binary variable is the top 15 % of a variable with a trend.",
    "spdep's join counts and Gi* are on the same links (style \"B\", Gi*'s list through include.self()),",
    "its local Geary and bivariate local Moran on the row-standardised W (as_listw()); its joincount.mc()",
    "tests the 10 same-category pairs, join_counts() all 55 pairs. rgeoda's weights are W's links (its",
    "local statistics weigh every neighbour alike), read from a GWT file.",
    "",
    "| case | time | reference | its time | ratio | target |",
    "|---|---|---|---|---|---|",
    rows,
    if (length(profile_rows)) c("", profile_rows),
    if (length(skipped)) c("", skipped))
writeLines(lines, file.path(bench_dir, "toolbox.md"))
