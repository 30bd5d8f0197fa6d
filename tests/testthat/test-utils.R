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

test_that("conditions carry the package's classes, the kind's first, and no call", {
    stopf <- quorvex:::stopf
    warnf <- quorvex:::warnf
    err <- tryCatch(stopf("'%s' has %d values", "x", 3L, class = "x"), error = function(e) e)
    expect_identical(class(err), c("quorvex_error_x", "quorvex_error", "error", "condition"))
    expect_identical(conditionMessage(err), "'x' has 3 values")
    expect_null(conditionCall(err))
    # A message without arguments is taken as it is, its % signs too.
    err <- tryCatch(stopf("100% of pairs"), error = function(e) e)
    expect_identical(class(err)[1:2], c("quorvex_error_argument", "quorvex_error"))
    expect_identical(conditionMessage(err), "100% of pairs")
    w <- tryCatch(warnf("flat: %s", "a", class = "constant"), warning = function(w) w)
    expect_identical(class(w), c("quorvex_warning_constant", "quorvex_warning", "warning", "condition"))
    m <- tryCatch(quorvex:::messagef("%d MB", 5L), message = function(m) m)
    expect_identical(class(m), c("quorvex_message", "message", "condition"))
    expect_identical(conditionMessage(m), "5 MB\n")
    # A kind the package does not have is a fault of the package itself.
    expect_error(stopf("no such kind", class = "typo"), "class %in% condition_kinds")
    expect_error(warnf("no such kind", class = "typo"), "class %in% warning_kinds")
})
