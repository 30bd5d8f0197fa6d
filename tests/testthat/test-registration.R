# How R reaches the compiled code: one registered routine, nothing else.

test_that("exactly one .Call routine is registered, taking two arguments", {
    routines <- getDLLRegisteredRoutines("quorvex")
    expect_identical(names(routines$.Call), "_quorvex_rcpp_spatial_weights")
    expect_identical(routines$.Call[[1]]$numParameters, 2L)
    for (kind in c(".C", ".Fortran", ".External")) expect_length(routines[[kind]], 0)
    expect_false(getLoadedDLLs()[["quorvex"]][["dynamicLookup"]])
})

test_that("only the registered name reaches the routine", {
    expect_identical(
        .Call("_quorvex_rcpp_spatial_weights", matrix(c(0, 3), 2), 5, PACKAGE = "quorvex"),
        rbind(c(0, 1), c(1, 0)))
    # Exported from the library, but not registered: dynamic lookup is off.
    expect_error(getNativeSymbolInfo("R_init_quorvex", "quorvex"), "no such symbol")
    expect_error(.Call("R_init_quorvex", NULL, PACKAGE = "quorvex"), "not available")
})

test_that("R refuses a call with the wrong number of arguments", {
    # The routine object that the namespace holds, as the R wrapper uses it,
    # and the routine by name.
    routine <- get("_quorvex_rcpp_spatial_weights", asNamespace("quorvex"))
    expect_s3_class(routine, "CallRoutine")
    expect_error(.Call(routine, matrix(0, 2, 2)),
                 "Incorrect number of arguments \\(1\\), expecting 2")
    expect_error(.Call("_quorvex_rcpp_spatial_weights", matrix(0, 2, 2), 1, 2, PACKAGE = "quorvex"),
                 "Incorrect number of arguments \\(3\\), expecting 2")
})
