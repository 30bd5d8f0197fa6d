# W in parts, built: collect_weights() gives the sparse W to the bit on
# every kind of input, read_part() gives each part's rows and columns of
# it, the split follows part_points alone (the same files under any plan),
# and a W with more links than one sparse matrix holds is built in parts.

skip_on_memcheck()

# The inputs of the sparse W's table of cases that reach every path of a
# part: names, duplicates and missing coordinates, a line, three axes,
# clusters beside empty land (whose tile columns are cut along the second
# axis), weights that overflow (whose links are not mirrored), infinite
# and zero thresholds (no grid), and longitude and latitude on the sphere.
parts_cases <- function() {
    set.seed(41)
    plane <- matrix(runif(2 * 1200), ncol = 2)
    broken <- plane
    broken[1:40, ] <- broken[41:80, ]
    broken[5, 1] <- NA
    broken[9, 2] <- Inf
    clustered <- rbind(matrix(rnorm(2 * 900, sd = 0.01), ncol = 2) + 0.3, matrix(runif(2 * 300), ncol = 2))
    cases <- list(
        list("plane, names", `rownames<-`(plane, sprintf("p%d", 1:1200)), 0.05),
        list("duplicates, NA and Inf", broken, 0.05),
        list("a line", runif(1500), 0.003),
        list("three axes", matrix(runif(3 * 1000), ncol = 3), 0.12),
        list("clusters and empty land", clustered, 0.004),
        list("weights that overflow", rbind(c(0, 0), c(1e-320, 0), plane), 0.05),
        list("an infinite threshold", plane[1:300, ], Inf),
        list("a zero threshold", broken[1:300, ], 0))
    if (requireNamespace("sf", quietly = TRUE)) {
        lonlat <- data.frame(lon = runif(1000, -30, 30), lat = runif(1000, -60, 60))
        cases <- c(cases, list(
            list("longitude and latitude, a region", sf::st_as_sf(lonlat / 6 + c(10, 45), coords = 1:2,
                                                                  crs = 4326), 5e4),
            list("longitude and latitude, a third of the globe",
                 sf::st_as_sf(lonlat, coords = 1:2, crs = 4326), 4e5)))
    }
    cases
}

build_parts_of <- function(case, limit = 250) {
    with_tuning(list(part_points = limit), suppressWarnings(spatial_weights(case[[2]], case[[3]], parts = TRUE)))
}

# Each part of Wp is, by read_part(), its own points' rows and columns of
# W; the parts' own points cover W's points once.
expect_parts_of <- function(Wp, W, label) {
    own <- integer(0)
    for (k in seq_len(quorvex:::part_count(Wp))) {
        part <- quorvex:::read_part(Wp, k)
        expect_false(is.unsorted(part$rows, strictly = TRUE), label = label)
        expect_identical(part$R, t(W[part$rows, , drop = FALSE]), label = paste(label, "rows of part", k))
        expect_identical(part$C, W[, part$rows, drop = FALSE], label = paste(label, "columns of part", k))
        own <- c(own, part$rows)
    }
    expect_identical(sort(own), seq_len(nrow(W)), label = label)
}

test_that("weights in parts are the sparse W, to the bit, part by part, on every kind of input", {
    for (case in parts_cases()) {
        W <- suppressWarnings(spatial_weights(case[[2]], case[[3]], sparse = TRUE))
        Wp <- build_parts_of(case)
        expect_s3_class(Wp, "weights_parts")
        expect_gt(quorvex:::part_count(Wp), 1L)
        expect_identical(collect_weights(Wp), W, label = case[[1]])
        expect_parts_of(Wp, W, case[[1]])
        # Opened again, the manifest is the one that the build returned.
        expect_identical(weights_parts(Wp$folder), Wp, label = case[[1]])
        unlink(Wp$folder, recursive = TRUE)
    }
})

test_that("the manifest records the points, the threshold and how the points were read", {
    cases <- parts_cases()
    Wp <- build_parts_of(cases[[1]])
    expect_identical(Wp$n, 1200L)
    expect_identical(Wp$names, sprintf("p%d", 1:1200))
    expect_identical(Wp$threshold, 0.05)
    expect_false(Wp$lonlat)
    expect_identical(names(Wp$parts), c("file", "points", "links", "column_links", "checksum"))
    expect_identical(sum(Wp$parts$points), 1200L)
    expect_true(all(Wp$parts$points <= 250L))
    skip_if_not_installed("sf")
    lonlat <- build_parts_of(cases[[9]])
    expect_true(lonlat$lonlat)
    expect_null(lonlat$names)
    expect_match(lonlat$described, "^50000 m")
})

test_that("a tile column with more points than a part holds is cut along the second axis", {
    set.seed(43)
    # A dense strip one tile column wide across the first axis, the wider,
    # beside sparse points.
    strip <- rbind(cbind(runif(2000, 0, 0.01), runif(2000)), cbind(runif(500, 0, 1.2), runif(500)))
    W <- spatial_weights(strip, 0.02, sparse = TRUE)
    Wp <- build_parts_of(list("strip", strip, 0.02), limit = 300)
    expect_gte(quorvex:::part_count(Wp), 7L)
    expect_true(all(Wp$parts$points <= 300L))
    expect_parts_of(Wp, W, "strip")
})

test_that("the parts and their bits are the same without a plan and under multisession", {
    skip_unless_plans()
    case <- parts_cases()[[2]]
    alone <- build_parts_of(case)
    old <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old), add = TRUE)
    shared <- build_parts_of(case)
    expect_identical(shared$parts, alone$parts)
    expect_identical(unname(tools::md5sum(file.path(shared$folder, shared$parts$file))), alone$parts$checksum)
    # A worker reads a part itself.
    f <- future::future(quorvex:::read_part(shared, 3L)$rows, packages = "quorvex", globals = list(shared = shared))
    expect_identical(future::value(f), quorvex:::read_part(alone, 3L)$rows)
})

test_that("more links than one sparse matrix holds are built in parts, which collect_weights() refuses to join", {
    set.seed(47)
    x <- matrix(runif(2 * 800), ncol = 2)
    links <- length(spatial_weights(x, 0.06, sparse = TRUE)@x)
    with_tuning(list(link_limit = links - 1, part_points = 200), {
        expect_error(spatial_weights(x, 0.06, sparse = TRUE), class = "quorvex_error_size")
        Wp <- spatial_weights(x, 0.06, parts = TRUE)
        expect_identical(sum(Wp$parts$links), as.numeric(links))
        expect_true(all(Wp$parts$links < links - 1))
        expect_error(collect_weights(Wp), sprintf("would hold %d links, more than a sparse matrix", links),
                     class = "quorvex_error_size")
    })
    expect_identical(length(collect_weights(Wp)@x), links)
})

test_that("print() and weights_summary() of weights in parts", {
    case <- parts_cases()[[2]]
    W <- suppressWarnings(spatial_weights(case[[2]], case[[3]], sparse = TRUE))
    Wp <- build_parts_of(case)
    out <- capture.output(print(Wp))
    expect_match(out[1L], sprintf("^Weights of 1200 points in %d parts, threshold 0.05 \\(plane coordinates\\), %s links$",
                                  quorvex:::part_count(Wp), format(length(W@x), big.mark = ",")))
    expect_match(out[3L], "^  part-1.bin: [0-9]+ points, [0-9,]+ links$")
    expect_identical(weights_summary(Wp), weights_summary(W))
    halves <- rep(c("left", "right"), each = 600)
    expect_identical(weights_summary(Wp, group = halves), weights_summary(W, group = halves))
})

test_that("spatial_weights(parts = ) refuses what it cannot take", {
    x <- matrix(runif(20), ncol = 2)
    cases <- list(
        list(quote(spatial_weights(x, 0.3, parts = 3)), "'parts' must be TRUE or the path of a folder"),
        list(quote(spatial_weights(x, 0.3, parts = TRUE, sparse = TRUE)), "'parts' and 'sparse' cannot"),
        list(quote(spatial_weights(x, 0.3, parts = TRUE, group = rep(1:2, 5))), "'parts' and 'group' cannot"),
        list(quote(spatial_weights(x, 0.3, parts = TRUE, resume = NA)), "'resume' must be TRUE or FALSE"),
        list(quote(spatial_weights(x, "a", parts = TRUE)), "'threshold' must be one number"),
        list(quote(collect_weights(matrix(0, 2, 2))), "'Wp' must be weights in parts"),
        list(quote(weights_parts(tempfile())), "'folder' must be the path of a folder"))
    for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "quorvex_error_argument")
})
