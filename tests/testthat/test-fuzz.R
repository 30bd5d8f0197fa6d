# Random R values of every kind for both arguments: each call must return a
# plain n-by-n double matrix equal to the reference, or raise one of the
# package's four kinds of condition. Never anything else, never a crash.

setClass("quorvex_fuzz_box", representation(x = "numeric"))

fuzz_value <- function() {
    dims <- c(sample(0:6, 1), sample(0:4, 1))
    numbers <- c(0, 1, -1, 0.5, 3, 1e-200, 1e200, 1e308, -1e308, NA, NaN, Inf, -Inf)
    any_numbers <- function(m) sample(numbers, m, replace = TRUE)
    small <- function(m) round(stats::runif(m, -3, 3), sample(0:2, 1))
    m <- prod(dims)
    switch(sample(30, 1),
        NULL,
        NA,
        NA_real_,
        NA_integer_,
        sample(c("1", "a", NA), sample(0:3, 1), replace = TRUE),
        as.list(small(sample(0:3, 1))),
        sum,
        function(x) x,
        new.env(),
        quote(a + b),
        as.name("x"),
        factor(sample(letters[1:3], sample(1:3, 1), replace = TRUE)),
        Sys.Date() + sample(0:3, sample(1:2, 1)),
        complex(real = small(sample(1:2, 1)), imaginary = 0),
        as.raw(sample(0:255, sample(0:2, 1))),
        sample(-3:3, sample(0:3, 1), replace = TRUE),
        sample(c(TRUE, FALSE, NA), sample(0:3, 1), replace = TRUE),
        any_numbers(sample(0:3, 1)),
        matrix(small(m), dims[1], dims[2]),
        matrix(any_numbers(m), dims[1], dims[2]),
        matrix(sample(c(-3:3, NA), m, replace = TRUE), dims[1], dims[2]),
        matrix(sample(c(TRUE, FALSE, NA), m, replace = TRUE), dims[1], dims[2]),
        matrix(as.raw(sample(0:9, m, replace = TRUE)), dims[1], dims[2]),
        matrix(complex(real = small(m), imaginary = 0), dims[1], dims[2]),
        matrix(sample(c("1", "x"), m, replace = TRUE), dims[1], dims[2]),
        as.data.frame(matrix(small(m), dims[1], dims[2])),
        array(small(prod(dims, 2)), c(dims, 2)),
        methods::new("quorvex_fuzz_box", x = 1),
        structure(matrix(small(m), dims[1], dims[2]), class = "special",
                  dimnames = list(NULL, letters[seq_len(dims[2])])),
        matrix(list(1, "a"), 1, 2)
    )
}

known_classes <- c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::logic_error",
                   "std::bad_alloc")

test_that("any pair of R values gives weights or a known condition", {
    set.seed(20261220)
    calls <- 6000
    worked <- 0
    failures <- character()
    for (case in seq_len(calls)) {
        coords <- fuzz_value()
        threshold <- if (stats::runif(1) < 0.5) fuzz_value() else sample(c(0, 1, 2.5, Inf, NA), 1)
        before <- list(coords, threshold)
        result <- tryCatch(suppressWarnings(rcpp_spatial_weights(coords, threshold)),
                           error = function(e) e)
        problem <- NULL
        if (inherits(result, "error")) {
            cls <- class(result)
            if (!(length(cls) == 4 && cls[1] %in% known_classes &&
                  identical(cls[2:4], c("C++Error", "error", "condition")))) {
                problem <- sprintf("unexpected condition %s (%s)",
                                   paste(cls, collapse = "/"), conditionMessage(result))
            }
        } else {
            worked <- worked + 1
            n <- nrow(coords)
            if (!is.double(result) || !identical(attributes(result), list(dim = c(n, n)))) {
                problem <- "malformed result"
            } else if (!identical(result, suppressWarnings(ref_weights(coords, threshold)),
                                  num.eq = FALSE)) {
                problem <- "weights differ from the reference"
            }
        }
        if (!identical(list(coords, threshold), before)) problem <- "an argument was changed"
        if (!is.null(problem)) {
            shown <- utils::capture.output(utils::str(list(coords = coords, threshold = threshold)))
            failures <- c(failures, sprintf("case %d: %s for\n%s", case, problem,
                                            paste(shown, collapse = "\n")))
        }
    }
    expect(length(failures) == 0,
           sprintf("%d of %d calls went wrong; the first:\n%s", length(failures), calls,
                   paste(head(failures, 3), collapse = "\n")))
    # Both outcomes were exercised.
    expect_gt(worked, calls / 10)
    expect_lt(worked, calls * 0.9)
})
