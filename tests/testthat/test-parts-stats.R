# The statistics on W in parts: each function given a "weights_parts"
# gives the results of the same dgCMatrix W to a relative 1e-12, on points
# in the plane with names, on longitude and latitude and with points
# without neighbours, cut into several parts; and the same bits whatever
# the plan.

skip_on_memcheck()

# Points of a few kinds, each with W in parts of at most 40 points and the
# dgCMatrix W, and variables of which some are smooth in space: named
# points in the plane; islands, points far from all others, some of whose
# rows are empty; and longitude and latitude.
parts_inputs <- local({
    made <- NULL
    function() {
        if (!is.null(made)) return(made)
        set.seed(39)
        plane <- matrix(runif(2 * 200), ncol = 2, dimnames = list(sprintf("p%d", 1:200), NULL))
        islands <- rbind(plane[1:150, ], cbind(runif(6, 5, 50), runif(6, 5, 50)))
        rownames(islands) <- NULL
        inputs <- list(plane = list(plane, 0.15), islands = list(islands, 0.15))
        if (requireNamespace("sf", quietly = TRUE)) {
            lonlat <- data.frame(lon = runif(180, -20, 20), lat = runif(180, 30, 60))
            inputs$lonlat <- list(sf::st_as_sf(lonlat, coords = 1:2, crs = 4326), 6e5)
        }
        made <<- lapply(inputs, function(input) {
            Wp <- with_tuning(list(part_points = 40L), suppressWarnings(spatial_weights(input[[1]], input[[2]],
                                                                                       parts = TRUE)))
            W <- suppressWarnings(spatial_weights(input[[1]], input[[2]], sparse = TRUE))
            n <- nrow(W)
            at <- if (inherits(input[[1]], "sf")) sf::st_coordinates(input[[1]]) else input[[1]]
            X <- cbind(smooth = at[, 1] + at[, 2] + rnorm(n, sd = 0.1), noise = rnorm(n), counts = rpois(n, 2))
            rownames(X) <- rownames(W)
            list(Wp = Wp, W = W, X = X, points = input[[1]])
        })
        made
    }
})

with_seed_of <- function(seed, code) {
    set.seed(seed)
    code
}

expect_parts_equal <- function(on_parts, on_matrix) {
    expect_equal(on_parts, on_matrix, tolerance = 1e-12)
}

test_that("the inputs are cut into several parts, islands among their points", {
    for (input in parts_inputs()) expect_gt(quorvex:::part_count(input$Wp), 3L)
    expect_true(any(Matrix::rowSums(parts_inputs()$islands$W) == 0))
})

test_that("Moran's I and Geary's C on parts are those of the dgCMatrix W, of any variables and orientation", {
    cases <- list(
        list("a matrix", function(X) X, "columns"),
        list("one variable", function(X) X[, "smooth"], "columns"),
        list("a data frame", function(X) as.data.frame(X), "columns"),
        list("variables in rows", function(X) t(X), "rows"),
        list("a sparse matrix", function(X) Matrix::Matrix(X * (X[, "counts"] > 1), sparse = TRUE), "columns"),
        # From 16 variables on, each pair of points is counted once, in the part of the later.
        list("many variables", function(X) X[, rep(1:3, 6)] * rep(1:18, each = nrow(X)) + sin(seq_along(X[, rep(1:3, 6)])),
             "columns"))
    for (name in names(parts_inputs())) {
        input <- parts_inputs()[[name]]
        for (case in cases) {
            x <- case[[2]](input$X)
            for (test in list(moran_test, geary_test)) {
                for (randomisation in c(TRUE, FALSE)) {
                    on_parts <- test(x, input$Wp, randomisation = randomisation, variables = case[[3]],
                                     alternative = "two.sided")
                    on_matrix <- test(x, input$W, randomisation = randomisation, variables = case[[3]],
                                      alternative = "two.sided")
                    if (inherits(on_parts, "htest")) on_parts$data.name <- on_matrix$data.name
                    expect_parts_equal(on_parts, on_matrix)
                }
            }
        }
    }
})

test_that("the global tests on parts warn and stop as on the dgCMatrix W", {
    input <- parts_inputs()$plane
    X <- cbind(input$X, flat = 1)
    expect_warning(moran_test(X, input$Wp), class = "quorvex_warning_constant")
    expect_error(moran_test(input$X[-1, ], input$Wp), "'x' has 199 rows but 'W' has 200 rows",
                 class = "quorvex_error_x")
    expect_error(geary_test(input$X[200:1, ], input$Wp), class = "quorvex_error_x")
    expect_error(moran_test(input$X, input$Wp, group = rep(1:2, 100)), class = "quorvex_error_W")
})

test_that("the spatial lag on parts is that of the dgCMatrix W, a vector for a vector", {
    for (input in parts_inputs()) {
        expect_parts_equal(spatial_lag(input$Wp, input$X), spatial_lag(input$W, input$X))
        expect_parts_equal(spatial_lag(input$Wp, input$X[, 2]), spatial_lag(input$W, input$X[, 2]))
    }
    expect_error(spatial_lag(parts_inputs()$plane$Wp, 1:3), class = "quorvex_error_x")
})

test_that("the local tests on parts are those of the dgCMatrix W, their permutations from the same seed", {
    cases <- list(
        list("local Moran's I", function(X, W) local_moran(X, W, nsim = 99, alternative = "greater")),
        list("bivariate local Moran's I", function(X, W) local_moran(X[, 1], W, nsim = 99, y = X[, 2])),
        list("Gi", function(X, W) local_g(X, W, nsim = 99)),
        list("Gi* of the nearest neighbour's weight", function(X, W) local_g(X[, "counts"], W, nsim = 49, star = TRUE)),
        list("Gi* of a share, without permutations", function(X, W) local_g(X, W, star = 0.3)))
    for (input in parts_inputs()) {
        for (case in cases) {
            set.seed(8)
            on_parts <- case[[2]](input$X, input$Wp)
            set.seed(8)
            expect_parts_equal(on_parts, case[[2]](input$X, input$W))
        }
    }
    plane <- parts_inputs()$plane
    mapped <- function(W) {
        cluster_map(with_seed_of(4, local_moran(plane$X[, 1], W, nsim = 19)), plane$points, plot = FALSE)
    }
    expect_parts_equal(mapped(plane$Wp), mapped(plane$W))
    expect_error(local_moran(parts_inputs()$plane$X * 0, parts_inputs()$plane$Wp), "only constant columns",
                 class = "quorvex_error_x")
})

test_that("moran_mc(), bivariate_moran(), moran_plot(), General G and local Geary's c on parts are the dgCMatrix W's", {
    named <- function(res) {
        res$data.name <- NULL
        res
    }
    cases <- list(
        list("permutations of many variables", function(X, W) moran_mc(X, W, nsim = 49)),
        list("permutations of one", function(X, W) named(moran_mc(X[, 1], W, nsim = 49, alternative = "less"))),
        list("all pairs of x", function(X, W) bivariate_moran(X, W)),
        list("x against y", function(X, W) bivariate_moran(X[, 1:2], W, y = X[, 3, drop = FALSE])),
        # y's features in batches of as many as x has, one pass over the parts each.
        list("x against y in batches", function(X, W) {
            with_tuning(list(product_values = 1), bivariate_moran(X[, 1:2], W, y = X))
        }),
        list("a sparse x", function(X, W) bivariate_moran(Matrix::Matrix(X * (X > 0.5), sparse = TRUE), W)),
        list("permutations of pairs", function(X, W) {
            bivariate_moran(X, W, nsim = 49, pairs = cbind(c("smooth", "noise"), c("counts", "smooth")))
        }),
        list("the scatterplot", function(X, W) moran_plot(X[, "smooth"], W, labels = 3, plot = FALSE)),
        list("General G of many", function(X, W) general_g_test(abs(X), W)),
        list("General G of one", function(X, W) named(general_g_test(X[, "counts"], W, alternative = "less"))),
        list("local Geary's c", function(X, W) local_geary(X, W, nsim = 49)),
        list("multivariate local Geary's c", function(X, W) local_geary(X, W, nsim = 49, multivariate = TRUE)),
        # These read W's links in this process, from the parts joined.
        list("local join counts", function(X, W) local_join_counts(1 * (X > rep(apply(X, 2L, stats::median), each = nrow(X))), W, nsim = 49)),
        list("join counts", function(X, W) join_counts(cut(X[, "smooth"], 3), W, nsim = 19)),
        list("spdep's weights list", function(X, W) as_listw(W)))
    for (input in parts_inputs()) {
        for (case in cases) {
            set.seed(8)
            on_parts <- case[[2]](input$X, input$Wp)
            set.seed(8)
            expect_parts_equal(on_parts, case[[2]](input$X, input$W))
        }
    }
})

test_that("every statistic on parts gives the same bits under a plan of two workers", {
    skip_unless_plans()
    input <- parts_inputs()$islands
    run <- function() {
        with_tuning(list(plan_work = 1), list(
            moran = moran_test(input$X, input$Wp), geary = geary_test(input$X, input$Wp),
            many = moran_test(input$X[, rep(1:3, 6)] + sin(seq_len(nrow(input$X) * 18)), input$Wp),
            # Batches of a few variables, in runs that each carry their own.
            runs = with_tuning(list(feature_values = 5 * nrow(input$X)),
                               geary_test(input$X[, rep(1:3, 6)] + cos(seq_len(nrow(input$X) * 18)), input$Wp)),
            lag = spatial_lag(input$Wp, input$X),
            pairs = bivariate_moran(input$X, input$Wp),
            batched = with_tuning(list(product_values = 1), bivariate_moran(input$X[, 1:2], input$Wp, y = input$X)),
            local = with_seed_of(3, local_moran(input$X, input$Wp, nsim = 49)),
            g = with_seed_of(3, local_g(input$X, input$Wp, nsim = 49, star = TRUE))))
    }
    alone <- run()
    expect_identical(under_plan(future::multisession, workers = 2, code = run()), alone)
    # Under a plan, moran_mc() draws each block of simulations from a stream
    # of its own, on parts as on the dgCMatrix W.
    mc <- function(W) with_tuning(list(plan_work = 1), with_seed_of(3, moran_mc(input$X, W, nsim = 19)))
    under_plan(future::multisession, workers = 2, code = expect_parts_equal(mc(input$Wp), mc(input$W)))
})

test_that("a part altered after a statistic has read it is refused by the next", {
    set.seed(3)
    points <- matrix(runif(400), ncol = 2)
    x <- points[, 1] + rnorm(200)
    folder <- tempfile("quorvex-altered-")
    on.exit(unlink(folder, recursive = TRUE))
    Wp <- with_tuning(list(part_points = 40L), spatial_weights(points, 0.15, parts = folder))
    expect_s3_class(moran_test(x, Wp), "htest")
    file <- file.path(folder, Wp$parts$file[2])
    bytes <- readBin(file, "raw", file.size(file))
    at <- length(bytes) - 3L
    bytes[at] <- xor(bytes[at], as.raw(1))
    writeBin(bytes, file)
    expect_error(moran_test(x, Wp), "part 2 .* has been altered", class = "quorvex_error_W")
    expect_error(local_moran(x, Wp), "has been altered", class = "quorvex_error_W")
})
