# The sparse W under a future plan of several workers: each worker makes
# the columns of W of a part of space and this process joins them, with the
# bits of one process whatever the plan and the number of parts; small
# inputs stay in this process.

# Sizes so low that a few thousand points are cut into several parts, each
# tiled in slabs and run in several batches.
low_sizes <- list(quorvex.part_work = 2000, quorvex.slab_points = 500, quorvex.batch_entries = 2e4)

# Inputs of the table of test-sparse-weights.R that reach every path of a
# part: names, duplicates and missing coordinates, a line, three axes,
# clusters beside empty land, weights that overflow (whose links are not
# mirrored), and longitude and latitude on the sphere.
plan_cases <- function() {
    set.seed(19)
    plane <- matrix(runif(2 * 2000), ncol = 2)
    broken <- plane
    broken[1:40, ] <- broken[41:80, ]
    broken[5, 1] <- NA
    broken[9, 2] <- Inf
    clustered <- rbind(matrix(rnorm(2 * 1500, sd = 0.01), ncol = 2) + 0.3, matrix(runif(2 * 500), ncol = 2))
    cases <- list(
        list("uniform plane, names", `rownames<-`(plane, sprintf("p%d", 1:2000)), 0.04),
        list("duplicates, NA and Inf", broken, 0.04),
        list("a line", runif(3000), 0.002),
        list("three axes", matrix(runif(3 * 2000), ncol = 3), 0.1),
        list("clusters and empty land", clustered, 0.004),
        list("weights that overflow", rbind(c(0, 0), c(1e-320, 0), plane), 0.04))
    if (requireNamespace("sf", quietly = TRUE)) {
        lonlat <- data.frame(lon = runif(2000, -30, 30), lat = runif(2000, -60, 60))
        cases <- c(cases, list(
            list("longitude and latitude, a region", sf::st_as_sf(lonlat / 6 + c(10, 45), coords = 1:2,
                                                                  crs = 4326), 4e4),
            list("longitude and latitude, a third of the globe",
                 sf::st_as_sf(lonlat, coords = 1:2, crs = 4326), 3e5)))
    }
    cases
}

# The W of the cases under each plan (a list of the arguments of
# future::plan() and of the numbers of its cases, all where NULL) against
# their W in one process.
expect_plans_identical <- function(plans) {
    cases <- plan_cases()
    build <- function(case) suppressWarnings(spatial_weights(case[[2]], case[[3]], sparse = TRUE))
    alone <- lapply(cases, build)
    sizes <- options(low_sizes)
    on.exit(options(sizes), add = TRUE)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    for (p in plans) {
        do.call(future::plan, p$plan)
        label <- class(future::plan())[2L]
        expect_true(quorvex:::plan_workers() > 1L, label = label)
        for (k in if (is.null(p$cases)) seq_along(cases) else intersect(p$cases, seq_along(cases))) {
            expect_identical(build(cases[[k]]), alone[[k]], label = paste(label, cases[[k]][[1]], sep = ": "))
        }
        # The pieces that came back through files are gone with them.
        expect_length(list.files(tempdir(), "^quorvex-piece-"), 0L)
    }
}

test_that("the sparse W has the bits of one process under multisession, cluster and multicore plans", {
    skip_unless_plans()
    # A cluster of machines, stood in for by this one, on names and the
    # sphere.
    plans <- list(list(plan = list(future::multisession, workers = 2)),
                  list(plan = list(future::cluster, workers = c("localhost", "localhost")), cases = c(1, 8)))
    if (future::supportsMulticore()) plans <- c(plans, list(list(plan = list(future::multicore, workers = 2))))
    expect_plans_identical(plans)
})

test_that("parts share out the work, hold only their columns and the ring, and small inputs are not cut", {
    set.seed(23)
    # Half of the points in a dense strip at the left: equal shares of the
    # work give the strip more parts than its width would.
    coords <- rbind(cbind(runif(3000, 0, 0.1), runif(3000)), matrix(runif(2 * 3000), ncol = 2))
    coords[7, 2] <- NA
    grid <- quorvex:::cell_grid(coords, 0.01, finite = which(is.finite(rowSums(coords))))
    work <- quorvex:::column_work(grid)
    sizes <- options(quorvex.part_work = 2000)
    parts <- quorvex:::plan_parts(coords, grid, 3)
    options(sizes)
    expect_length(parts, 6L)
    shares <- vapply(parts, function(part) {
        sum(work$work[work$column >= part$columns[1L] & work$column <= part$columns[2L]])
    }, 0)
    expect_lt(max(shares) / min(shares), 1.5)
    # Every finite point is an own point of one part; a part holds its
    # columns' points and those of the column on either side, in order.
    column <- floor((coords[, 1] - grid$lows[1L]) / grid$width + 2) %/% 2
    own <- integer(0)
    for (part in parts) {
        expect_false(is.unsorted(part$index, strictly = TRUE))
        expect_identical(part$coords, coords[part$index, , drop = FALSE])
        wanted <- which(column >= part$columns[1L] - 1 & column <= part$columns[2L] + 1 & !is.na(coords[, 2]))
        expect_identical(part$index, wanted)
        own <- c(own, part$index[column[part$index] >= part$columns[1L] & column[part$index] <= part$columns[2L]])
    }
    expect_identical(sort(own), grid$points)
    # At the default sizes, a few thousand points are one part: the plan
    # would cost more than it saves.
    expect_null(quorvex:::plan_parts(coords, grid, 4))
})

test_that("a piece comes back through a file on this machine, whole from elsewhere, and not at all once given up", {
    piece <- list(columns = c(4L, 9L), counts = c(2L, 1L), i = c(0L, 8L, 3L), x = c(0.5, 0.5, 1))
    drop <- tempfile("quorvex-piece-")
    mark <- tempfile("quorvex-stop-")
    handed <- quorvex:::hand_result(piece, drop, mark)
    expect_identical(handed[c("columns", "counts")], piece[c("columns", "counts")])
    expect_null(handed$i)
    expect_true(file.exists(drop))
    expect_identical(quorvex:::take_result(handed), piece)
    expect_false(file.exists(drop))
    # The file holds typed numbers, never an R object; one cut short (a
    # worker that died while writing it) is refused.
    handed <- quorvex:::hand_result(piece, drop, mark)
    expect_identical(file.size(drop), 3 * 4 + 3 * 8)
    writeBin(readBin(drop, "raw", 20L), drop)
    expect_error(quorvex:::take_result(handed), "entries of the sparse W .* are not whole: 20 bytes where 36",
                 class = "quorvex_error_W")
    expect_false(file.exists(drop))
    # Results of another shape come back whole.
    expect_identical(quorvex:::hand_result(data.frame(file = "a"), drop, mark), data.frame(file = "a"))
    expect_false(file.exists(drop))
    # A worker that cannot reach this process's temporary directory sends
    # the piece itself, which is taken as it is.
    elsewhere <- file.path(tempfile("no-such-dir-"), "piece")
    expect_identical(quorvex:::hand_result(piece, elsewhere, mark), piece)
    expect_identical(quorvex:::take_result(piece), piece)
    # Once the build is given up, the worker sends nothing and leaves no
    # file.
    file.create(mark)
    on.exit(unlink(mark))
    expect_null(quorvex:::hand_result(piece, drop, mark))
    expect_false(file.exists(drop))
})

test_that("under a plan, more links than a sparse matrix holds give the error of one process", {
    skip_unless_plans()
    set.seed(29)
    x <- matrix(runif(2 * 1500), ncol = 2)
    links <- length(spatial_weights(x, 0.05, sparse = TRUE)@x)
    old <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old), add = TRUE)
    sizes <- options(c(low_sizes, quorvex.link_limit = links - 1))
    on.exit(options(sizes), add = TRUE)
    expect_error(spatial_weights(x, 0.05, sparse = TRUE),
                 sprintf("^the sparse W of these 1500 points would hold %d links, more than a sparse", links))
    options(quorvex.link_limit = links)
    expect_identical(length(spatial_weights(x, 0.05, sparse = TRUE)@x), links)
})

test_that("a part given up in its worker stops the build with an error of class interrupted, leaving no file", {
    skip_if_not_installed("future")
    old <- future::plan(future::sequential)
    on.exit(future::plan(old), add = TRUE)
    # The second part is interrupted in its worker, after the first has
    # left its columns in a file.
    give_up <- function(part, shared, step, check) {
        if (part == 2) signalCondition(structure(class = c("interrupt", "condition"), list()))
        list(columns = part, counts = 1L, i = 0L, x = 1)
    }
    parts <- list2env(list(pieces = list(1L, 2L)), parent = emptyenv())
    expect_error(quorvex:::send_pieces(parts, give_up, NULL, list(step = NULL, bar = FALSE),
                                       watch = "part of the sparse W", seed = NULL),
                 "^a worker of the future plan was interrupted before its part of the sparse W was done$",
                 class = "quorvex_error_interrupted")
    expect_length(list.files(tempdir(), "^quorvex-(stop|piece)-"), 0L)
})
