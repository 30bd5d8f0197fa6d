# What the installed package tells about itself: its news, for the version
# it is, and the R it needs.

test_that("the news are installed and lead with this version", {
    # R reads NEWS.md with commonmark and xml2.
    skip_if_not_installed("commonmark")
    skip_if_not_installed("xml2")
    news <- utils::news(package = "quorvex")
    expect_gt(NROW(news), 0)
    expect_identical(news$Version[1], format(utils::packageVersion("quorvex")))
})

test_that("the R version the code needs is declared", {
    # deparse1() and sequence(from = ) came with R 4.0.0.
    depends <- utils::packageDescription("quorvex")$Depends
    expect_match(depends, "R \\(>= 4\\.0\\.0\\)")
})
