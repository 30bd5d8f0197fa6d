# What the R user sees when the arguments cannot be used: every cause, its
# exact message and its full class vector.

expect_cxx_error <- function(expr, message, class, label) {
    err <- tryCatch({ expr; NULL }, error = function(e) e)
    expect_false(is.null(err), label = label)
    expect_identical(conditionMessage(err), message, label = label)
    expect_identical(class(err), c(class, "C++Error", "error", "condition"), label = label)
}

test_that("each kind of bad argument raises its own condition", {
    x <- matrix(runif(6), 3)
    incompatible <- function(type) sprintf(
        "Not compatible with requested type: [type=%s; target=double].", type)
    cases <- list(
        list("threshold of length 2", x, c(1, 2),
             "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
        list("empty threshold", x, numeric(0),
             "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
        list("NULL threshold", x, NULL,
             "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
        list("character threshold", x, "5", incompatible("character"), "Rcpp::not_compatible"),
        list("list threshold", x, list(5), incompatible("list"), "Rcpp::not_compatible"),
        list("function threshold", x, sum, incompatible("builtin"), "Rcpp::not_compatible"),
        list("plain vector", 1:6, 1, "Not a matrix.", "Rcpp::not_a_matrix"),
        list("data frame", data.frame(x = 1:3, y = 1:3), 1, "Not a matrix.", "Rcpp::not_a_matrix"),
        list("NULL coordinates", NULL, 1, "Not a matrix.", "Rcpp::not_a_matrix"),
        list("3-d array", array(0, c(2, 2, 2)), 1, "Not a matrix.", "Rcpp::not_a_matrix"),
        list("character matrix", matrix(c("1", "2"), 1), 1,
             incompatible("character"), "Rcpp::not_compatible"),
        list("list matrix", matrix(list(1, 2), 1), 1, incompatible("list"), "Rcpp::not_compatible"),
        list("65536 points without coordinates", matrix(0, 65536, 0), 1,
             "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
             "std::logic_error"),
        list("65536 points in one dimension", matrix(0, 65536, 1), 1,
             "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
             "std::logic_error")
    )
    for (case in cases) {
        expect_cxx_error(rcpp_spatial_weights(case[[2]], case[[3]]),
                         case[[4]], case[[5]], label = case[[1]])
    }
})

test_that("the threshold is converted before the coordinates", {
    expect_cxx_error(rcpp_spatial_weights(1:3, c(1, 2)),
                     "Expecting a single value: [extent=2].", "Rcpp::not_compatible",
                     label = "bad threshold and plain vector")
    expect_cxx_error(rcpp_spatial_weights(matrix("a", 2, 2), "b"),
                     "Not compatible with requested type: [type=character; target=double].",
                     "Rcpp::not_compatible", label = "both character")
    # The coordinates are converted, shape first and then type, before the
    # size of the result is checked.
    expect_cxx_error(rcpp_spatial_weights(letters, 1), "Not a matrix.",
                     "Rcpp::not_a_matrix", label = "character vector")
    expect_cxx_error(rcpp_spatial_weights(matrix("a", 65536, 0), 1),
                     "Not compatible with requested type: [type=character; target=double].",
                     "Rcpp::not_compatible", label = "character coordinates of 65536 points")
})

test_that("an R error while an argument is converted is R's own", {
    # options(warn = 2) turns R's warning that a complex value lost its
    # imaginary part into an error, raised by R's coercion of either argument.
    x <- matrix(runif(6), 3)
    cases <- list(list("complex threshold", x, 1 + 1i),
                  list("complex coordinates", x + 1i, 1))
    for (case in cases) {
        err <- local({
            old <- options(warn = 2)
            on.exit(options(old))
            tryCatch(rcpp_spatial_weights(case[[2]], case[[3]]), error = function(e) e)
        })
        expect_identical(class(err), c("simpleError", "error", "condition"), label = case[[1]])
        expect_identical(conditionMessage(err),
                         "(converted from warning) imaginary parts discarded in coercion",
                         label = case[[1]])
    }
    expect_identical(rcpp_spatial_weights(x + 0i, 1), rcpp_spatial_weights(x, 1))
})

test_that("an error leaves the session able to compute", {
    for (i in 1:3) try(rcpp_spatial_weights(matrix(0, 65536, 0), 1), silent = TRUE)
    expect_identical(rcpp_spatial_weights(matrix(c(0, 1), 2), 1), rbind(c(0, 1), c(1, 0)))
})
