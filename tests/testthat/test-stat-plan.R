# The tests of spatial autocorrelation under a future plan: the same results
# as in one process, whatever the number of workers, with the work cut
# small (options quorvex.*) so that a few hundred points make several
# pieces of several batches each.

# Points whose numbers of neighbours spread widely (a dense cluster and a
# sparse field) with a point far away that has none, so that the pieces of
# the local tests differ in their batches' widths.
spread_points <- function(n = 400) {
    set.seed(42)
    xy <- rbind(cbind(runif(n / 4, 0, 0.2), runif(n / 4, 0, 0.2)), cbind(runif(3 * n / 4 - 1), runif(3 * n / 4 - 1)),
                c(5, 5))
    list(xy = xy, W = spatial_weights(xy, 0.12, sparse = TRUE))
}

# The value of `code` and the number of pieces of each call of run_pieces()
# while it runs: the pieces that a plan's workers are given.
counting_pieces <- function(code) {
    ns <- asNamespace("quorvex")
    original <- get("run_pieces", envir = ns)
    counts <- integer(0)
    counting <- function(pieces, ...) {
        counts <<- c(counts, length(pieces))
        original(pieces, ...)
    }
    unlockBinding("run_pieces", ns)
    assign("run_pieces", counting, envir = ns)
    on.exit({
        assign("run_pieces", original, envir = ns)
        lockBinding("run_pieces", ns)
    })
    list(value = code, pieces = counts)
}

test_that("the local tests with permutations give one process's results under any plan", {
    skip_unless_plans()
    p <- spread_points()
    n <- nrow(p$xy)
    x <- data.frame(a = p$xy[, 1] + rnorm(n), b = rnorm(n)^2)
    # Batches of 4 points, and work enough for a piece in every worker.
    old <- options(quorvex.local_batch = 99 * 4, quorvex.plan_work = 0)
    on.exit(options(old), add = TRUE)
    alone <- function(f, x) {
        set.seed(7)
        list(res = f(x, p$W, 99, p.adjust = "fdr"), after = runif(1))
    }
    both <- function() list(moran = alone(local_moran, x), g = alone(local_g, x$a))
    expected <- both()
    # The draws are made in this process, as many as in one process.
    expect_identical(under_plan(future::multisession, workers = 2, code = both()), expected)
    if (future::supportsMulticore()) {
        expect_identical(under_plan(future::multicore, workers = 3, code = both()), expected)
    }
})

test_that("the global tests of many variables give one process's results under any plan", {
    skip_unless_plans()
    p <- spread_points()
    n <- nrow(p$xy)
    set.seed(3)
    X <- cbind(trend = p$xy[, 2] + rnorm(n), matrix(rnorm(n * 9), n), flat = 1)
    S <- Matrix::rsparsematrix(12, n, 0.2)
    rownames(S) <- paste0("s", 1:12)
    # Batches of three variables.
    old <- options(quorvex.plan_work = 0, quorvex.feature_values = 3 * n)
    on.exit(options(old), add = TRUE)
    W <- as.matrix(p$W)
    calls <- list(
        moran = function() moran_test(X, p$W, p.adjust = "holm"),
        geary = function() geary_test(as.data.frame(X), p$W, randomisation = FALSE),
        dense = function() moran_test(X, W, alternative = "two.sided"),
        sparse = function() geary_test(S, p$W, variables = "rows"))
    tests <- function() suppressWarnings(lapply(calls, function(f) f()))
    expected <- tests()
    expect_identical(under_plan(future::multisession, workers = 2, code = tests()), expected)
    # Every input, a base matrix, a data frame or a matrix of the Matrix
    # package, on a sparse W or a dense one, is cut into the batches of its
    # tuning, whose work after the first batch's is shared out: a piece for
    # each worker.
    sent <- under_plan(future::multisession, workers = 2, code = lapply(calls, function(f) {
        counting_pieces(suppressWarnings(f()))$pieces
    }))
    expect_identical(sent, list(moran = 2L, geary = 2L, dense = 2L, sparse = 2L))
    # Two machines, as a cluster names them: each worker its own R, which
    # finds quorvex where this session does.
    expect_identical(under_plan(future::cluster, workers = c("localhost", "localhost"),
                                rscript_libs = .libPaths(), code = tests()), expected)
    if (future::supportsMulticore()) {
        expect_identical(under_plan(future::multicore, workers = 3, code = tests()), expected)
    }
})

test_that("moran_mc() gives the same results for a seed whatever the number of workers", {
    skip_unless_plans()
    p <- spread_points(200)
    n <- nrow(p$xy)
    set.seed(5)
    X <- cbind(trend = p$xy[, 1] + rnorm(n), noise = rnorm(n), flat = 2)
    # Blocks of 7 simulations, every one worth a piece.
    old <- options(quorvex.plan_work = 0, quorvex.permutation_values = 7 * n)
    on.exit(options(old), add = TRUE)
    mc <- function() {
        set.seed(11)
        many <- suppressWarnings(moran_mc(X, p$W, 99, p.adjust = "BH"))
        set.seed(11)
        list(many = many, one = moran_mc(X[, 1], p$W, 99), after = runif(1), kind = RNGkind())
    }
    alone <- mc()
    one <- under_plan(future::multisession, workers = 1, code = mc())
    two <- under_plan(future::multisession, workers = 2, code = mc())
    expect_identical(two, one)
    if (future::supportsMulticore()) expect_identical(under_plan(future::multicore, workers = 3, code = mc()), one)
    # Under a plan the blocks draw from streams of their own: not the draws
    # of one process, but as many of the session's numbers as one draw.
    expect_false(identical(one$many$p.value, alone$many$p.value))
    expect_identical(one$many$I, alone$many$I)
    expect_identical(one$one$statistic, alone$one$statistic)
    expect_identical(one$kind, alone$kind)
    set.seed(11)
    sample.int(.Machine$integer.max, 1L)
    expect_identical(one$after, runif(1))
    # Each simulated statistic is one of a permutation of x, and the vector's
    # are those of the first feature of the matrix.
    expect_length(one$one$res, 100)
    expect_identical(one$one$parameter[["observed rank"]], one$many$rank[1])
    expect_true(is.na(one$many$rank[3]))
    # Work too small to split keeps the draws of one process under a plan.
    options(quorvex.plan_work = Inf)
    expect_identical(under_plan(future::multisession, workers = 2, code = mc()), alone)
})

test_that("interrupts under a plan stop the wait at once, and the plan serves on", {
    skip_unless_plans()
    skip_unless_signals()
    skip_if_not(future::supportsMulticore(), "no forked workers")
    set.seed(1)
    n <- 10000
    xy <- cbind(runif(n), runif(n)) * sqrt(n)
    W <- spatial_weights(xy, sqrt(30 / pi), sparse = TRUE)
    x <- xy[, 1] + rnorm(n)
    old <- options(quorvex.plan_work = 0)
    on.exit(options(old), add = TRUE)
    old_plan <- future::plan(future::multicore, workers = 2)
    on.exit(future::plan(old_plan), add = TRUE)
    set.seed(2)
    took <- system.time(expected <- local_moran(x, W, 999))[["elapsed"]]
    invisible(gc())
    before <- sum(gc()[, 2])
    # Twice, the second while the workers may still run the pieces of the
    # first.
    for (attempt in 1:2) {
        system(sprintf("(sleep %.3f; kill -INT %d) >/dev/null 2>&1 &", took / 3, Sys.getpid()))
        started <- Sys.time()
        caught <- tryCatch({
            local_moran(x, W, 999)
            Sys.sleep(took + 10)
            NA
        }, interrupt = function(c) as.numeric(Sys.time() - started, units = "secs"))
        expect_lt(caught, took)
    }
    # The workers finish the pieces they were given, whose values go when
    # they are next used, and serve again.
    set.seed(2)
    expect_identical(local_moran(x, W, 999), expected)
    invisible(gc())
    expect_lt(sum(gc()[, 2]) - before, 1)
})
