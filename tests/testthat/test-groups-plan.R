# The sparse W of groups under a future plan of several workers: the groups
# go to the workers in runs, a group larger than a worker's share is split
# into parts of space among them, and W has the bits of one process.

skip_on_memcheck()
skip_on_cran()
skip_if_not_installed("future")
skip_if(nzchar(Sys.getenv("QUORVEX_SANITIZE")), "the workers would run outside the checked build")

# Sections in the same square (so that their coordinates overlap): groups
# of consecutive rows, interleaved rows, one large section with small ones,
# a section of one point, names, missing coordinates.
plan_group_cases <- function() {
    set.seed(23)
    sizes <- c(900, 300, 300, 250, 250, 1)
    xy <- matrix(runif(2 * sum(sizes)), ncol = 2)
    runs <- rep(seq_along(sizes), sizes)
    mixed <- sample(runs)
    broken <- `rownames<-`(xy, sprintf("c%04d", seq_len(nrow(xy))))
    broken[7, 1] <- NA
    list(list("runs of rows", xy, runs), list("interleaved", xy, mixed), list("names and NA", broken, mixed),
         list("equal sections", xy[1:2000, ], rep(1:8, each = 250)))
}

test_that("under a plan the grouped sparse W has the bits of one process, each group in its block", {
    cases <- plan_group_cases()
    build <- function(case) suppressWarnings(spatial_weights(case[[2]], 0.06, sparse = TRUE, group = case[[3]]))
    alone <- lapply(cases, build)
    # Each block is the group's own W.
    for (k in seq_along(cases)) {
        g <- cases[[k]][[3]]
        for (s in unique(g)[1:2]) {
            m <- which(g == s)
            block <- alone[[k]][m, m, drop = FALSE]
            own <- suppressWarnings(spatial_weights(cases[[k]][[2]][m, , drop = FALSE], 0.06, sparse = TRUE))
            expect_identical(list(block@i, block@p, block@x), list(own@i, own@p, own@x), label = cases[[k]][[1]])
        }
    }
    sizes <- options(quorvex.part_work = 2000, quorvex.slab_points = 500)
    on.exit(options(sizes), add = TRUE)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    if (future::supportsMulticore()) future::plan(future::multicore, workers = 3L)
    else future::plan(future::multisession, workers = 2L)
    for (k in seq_along(cases)) expect_identical(build(cases[[k]]), alone[[k]], label = cases[[k]][[1]])
    expect_length(list.files(tempdir(), "^quorvex-piece-"), 0L)
})

test_that("the runs of groups cover every group once, large ones built apart", {
    sizes <- options(quorvex.part_work = 2000)
    on.exit(options(sizes), add = TRUE)
    old <- future::plan()
    on.exit(future::plan(old), add = TRUE)
    if (future::supportsMulticore()) future::plan(future::multicore, workers = 2L)
    else future::plan(future::multisession, workers = 2L)
    members <- split(seq_len(1600), rep(c(1, 2, 3, 4), c(1000, 200, 200, 200)))
    xy <- matrix(runif(3200), ncol = 2)
    sets <- quorvex:::group_columns(xy, 0.05, FALSE, members, rep(FALSE, 1600))
    # The runs' drops, which W's assembly would read and remove.
    on.exit(unlink(unlist(lapply(sets, `[[`, "file"))), add = TRUE)
    groups <- lapply(sets, `[[`, "groups")
    # The large group alone, first, here; the others in runs.
    expect_identical(groups[[1L]], 1L)
    expect_gt(length(groups), 2L)
    expect_identical(sort(unlist(groups)), 1:4)
})
