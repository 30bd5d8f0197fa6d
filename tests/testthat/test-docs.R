# NAMESPACE, the help pages and the website's reference index agree
# (tools/docs-check.R), and each kind of drift between them is reported,
# naming what is missing where. Needs the source tree, which R CMD check's
# copy of the tests lacks.

docs_root <- function() {
    root <- test_path("..", "..")
    skip_if_not(file.exists(file.path(root, "tools", "docs-check.R")) &&
                file.exists(file.path(root, "_pkgdown.yml")), "not run from the source tree")
    skip_if_not_installed("yaml")
    root
}

docs_check <- function(root) {
    env <- new.env()
    sys.source(file.path(root, "tools", "docs-check.R"), envir = env)
    env$docs_drift
}

test_that("NAMESPACE, man/ and _pkgdown.yml agree", {
    root <- docs_root()
    expect_identical(docs_check(root)(root), character())
})

test_that("each kind of drift is reported, saying what is missing where", {
    root <- docs_root()
    docs_drift <- docs_check(root)
    # A copy of the three lists, changed by each edit list(path, from, to):
    # from replaced by to in the file at path, or the file created when from
    # is NA.
    copies <- tempfile("docs-")
    drifted <- function(...) {
        copy <- tempfile("quorvex", copies)
        dir.create(file.path(copy, "man"), recursive = TRUE)
        file.copy(file.path(root, c("DESCRIPTION", "NAMESPACE", "_pkgdown.yml")), copy)
        file.copy(list.files(file.path(root, "man"), pattern = "[.]Rd$", full.names = TRUE),
                  file.path(copy, "man"))
        for (e in list(...)) {
            path <- file.path(copy, e[[1]])
            text <- if (is.na(e[[2]])) e[[3]] else {
                old <- readLines(path)
                stopifnot(any(grepl(e[[2]], old, fixed = TRUE)))
                gsub(e[[2]], e[[3]], old, fixed = TRUE)
            }
            writeLines(text, path)
        }
        copy
    }
    page <- c("\\name{local_c}", "\\alias{local_c}", "\\title{Local Geary's C}",
              "\\description{A page in no section of the index.}")
    cases <- list(
        list("an export without a page", list("NAMESPACE", "export(local_g)", "export(local_g)\nexport(local_c)"),
             "NAMESPACE exports local_c, but no page of man/ has \\alias{local_c}"),
        list("a page that lost its alias", list("man/local_g.Rd", "\\alias{local_g}", ""),
             "NAMESPACE exports local_g, but no page of man/ has \\alias{local_g}"),
        list("an S3 method without an alias",
             list("NAMESPACE", "S3method(spatial_weights, sfc)", "S3method(spatial_weights, sfc)\nS3method(spatial_weights, SpatialPoints)"),
             "NAMESPACE registers the S3 method spatial_weights.SpatialPoints, but no page of man/ has \\alias{spatial_weights.SpatialPoints}"),
        list("an alias of a function no longer exported", list("NAMESPACE", "export(moran_mc)", ""),
             "man/moran_mc.Rd has \\alias{moran_mc}, which NAMESPACE neither exports nor registers as an S3 method"),
        list("a page in no section of the index",
             list("NAMESPACE", "export(local_g)", "export(local_g)\nexport(local_c)"), list("man/local_c.Rd", NA, page),
             "man/local_c.Rd (topic local_c) is in no section of _pkgdown.yml's reference index"),
        list("an index entry of a page that is gone", list("_pkgdown.yml", "  - as_listw", "  - as_listx"),
             c("_pkgdown.yml's section \"Conversion\" lists as_listx, which names no page of man/",
               "man/as_listw.Rd (topic as_listw) is in no section of _pkgdown.yml's reference index")),
        list("a selector that selects nothing", list("_pkgdown.yml", "starts_with(\"geary\")", "starts_with(\"gary\")"),
             c("_pkgdown.yml's section \"Tests of spatial autocorrelation\" lists starts_with(\"gary\"), which names no page of man/",
               "man/geary_test.Rd (topic geary_test) is in no section of _pkgdown.yml's reference index")),
        list("a selector the check cannot read", list("_pkgdown.yml", "  - local_g", "  - has_concept(\"local\")"),
             c("_pkgdown.yml's section \"Local indicators of spatial association\" lists has_concept(\"local\"), which this check cannot read",
               "man/local_g.Rd (topic local_g) is in no section of _pkgdown.yml's reference index")))
    for (case in cases) {
        edits <- case[-c(1, length(case))]
        expect_identical(docs_drift(do.call(drifted, edits)), case[[length(case)]], label = case[[1]])
    }
    unlink(copies, recursive = TRUE)
})
