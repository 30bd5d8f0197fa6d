# The shared helpers of R/aaa-utils.R whose behaviour the speed of long
# jobs rests on.

test_that("the pacer collects once the steps add up to its budget, or after each step beyond it alone", {
    # The steps after which each pacer collects, and how: its gc() is
    # replaced by one that records the calls.
    collections <- function(pace, steps) {
        after <- integer(0)
        kinds <- logical(0)
        environment(pace)$gc <- function(full = FALSE) kinds <<- c(kinds, full)
        for (s in seq_along(steps)) {
            before <- length(kinds)
            pace(steps[[s]])
            if (length(kinds) > before) after <- c(after, s)
        }
        list(after = after, full = unique(kinds))
    }
    steps <- c(60, 60, 30, 101, 0, 50)
    cases <- list(
        list("young, carried over", quorvex:::garbage_pacer(100), c(2L, 4L), FALSE),
        list("full, carried over", quorvex:::garbage_pacer(100, full = TRUE), c(2L, 4L), TRUE),
        list("each step alone", quorvex:::garbage_pacer(100, full = TRUE, carry = FALSE), 4L, TRUE),
        list("after every step", quorvex:::garbage_pacer(0), c(1:4, 6L), FALSE),
        list("never", quorvex:::garbage_pacer(Inf), integer(0), logical(0)))
    for (case in cases) {
        got <- collections(case[[2]], steps)
        expect_identical(got$after, case[[3]], label = case[[1]])
        expect_identical(got$full, case[[4]], label = case[[1]])
    }
})
