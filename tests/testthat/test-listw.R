# as_listw(): spdep's weights list of W, identical to what mat2listw()
# builds, for every style and kind of W; the symmetric form that spatialreg's
# fast methods need; and every kind of bad argument. as_weights_matrix(),
# the other way: spdep's weights and neighbours lists as the matrix of their
# weights, which every function that takes a W takes through it.

skip_slow_spdep <- function() {
    skip_if_not_installed("spdep")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "spdep's own code is slow under valgrind")
}

# spdep's own list of W, taken from W in full; the call may differ.
# mat2listw() takes zero.policy from spdep 1.3 on and refuses points without
# neighbours unless it is TRUE; earlier releases have no such argument and
# warn of them. The later releases also warn of the sub-graphs, keep the
# neighbours' count of sub-graphs ("ncomp"), which as_listw() leaves out, as
# the earlier releases do, and from a sparse W keep its row-standardised
# weights as the general ones, where from the same W dense they keep W's
# own. They mark the list with its policy, attr(, "zero.policy"), TRUE here,
# as as_listw() does; the earlier releases do not.
their_listw <- function(W, style = "W") {
    W <- as.matrix(W)
    lw <- suppressWarnings(if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
        spdep::mat2listw(W, style = style, zero.policy = TRUE)
    } else {
        spdep::mat2listw(W, style = style)
    })
    attr(lw, "call") <- NULL
    attr(lw, "zero.policy") <- TRUE
    attr(lw$neighbours, "ncomp") <- NULL
    lw
}
# Whether spdep scales style "S" by the count of all points, as its later
# releases do, rather than by that of the points with neighbours, as its
# earlier ones and as_listw() do; the two differ only where a point has none.
spdep_scales_s_by_all <- function() {
    nb <- structure(list(2L, 1L, 0L), class = "nb", region.id = c("1", "2", "3"))
    lw <- suppressWarnings(spdep::nb2listw(nb, style = "S", zero.policy = TRUE))
    attr(lw$weights, "comp")$eff.n == 3
}
our_listw <- function(W, ...) {
    lw <- as_listw(W, ...)
    attr(lw, "call") <- NULL
    lw
}

# odd, the weighted asymmetric fixture, comes from helper-global.R.

quakes_W <- function(n = 1000) {
    rcpp_spatial_weights(as.matrix(datasets::quakes[seq_len(n), c("long", "lat")]), 1)
}

boston <- function() {
    skip_if_not_installed("spData")
    e <- new.env()
    utils::data("boston", package = "spData", envir = e)
    e$boston.c
}

test_that("the list is mat2listw()'s, for every style and kind of W", {
    skip_slow_spdep()
    small <- quakes_W(120)
    ids <- sprintf("site%03d", seq_len(120))
    nearly <- matrix(1, 5, 5)
    diag(nearly) <- 0
    nearly[1, 2] <- 1 + 2^-50
    kinds <- list(
        list("quakes' own W, points without neighbours", small),
        list("with dimnames", `dimnames<-`(small, list(ids, ids))),
        list("with column names only", `colnames<-`(small, ids)),
        list("asymmetric user weights, a self-neighbour", odd),
        list("integer weights", matrix(as.integer(odd * 10), 6)),
        list("binary and symmetric", (small > 0) * 1),
        list("symmetric but for the last bit", nearly),
        list("one point", matrix(3, 1, 1)),
        list("sparse", Matrix::Matrix(odd, sparse = TRUE)),
        # A stored zero is no link: the list is mat2listw()'s of W without
        # it, which would count it as one.
        list("sparse with an explicit zero", methods::as(Matrix::sparseMatrix(
            i = c(1, 2, 3, 1), j = c(2, 1, 1, 3), x = c(1, 2, 3, 0), dims = c(3, 3)), "CsparseMatrix"),
            Matrix::sparseMatrix(i = c(1, 2, 3), j = c(2, 1, 1), x = c(1, 2, 3), dims = c(3, 3))))
    by_all <- spdep_scales_s_by_all()
    for (kind in kinds) {
        for (style in c("W", "B", "C", "U", "S", "minmax", "M")) {
            label <- paste0(kind[[1]], ", style ", style)
            ours <- our_listw(kind[[2]], style = style)
            theirs <- their_listw(kind[[length(kind)]], style)
            isolated <- spdep::card(theirs$neighbours) == 0L
            if (style == "S" && by_all && any(isolated)) {
                # The same list but for the scale of the weights.
                expect_identical(ours$neighbours, theirs$neighbours, label = label)
                expect_equal(unlist(ours$weights) * length(isolated) / sum(!isolated),
                             unlist(theirs$weights), tolerance = 1e-14, label = label)
            } else {
                expect_identical(ours, theirs, label = label)
            }
        }
    }
    # A W of 1000 points, its default style.
    W <- quakes_W()
    expect_identical(our_listw(W), their_listw(W))
})

test_that("a stored zero is no link, for the list and for the tests alike", {
    skip_slow_spdep()
    # A path of nine points, whose entries of 2 are made stored zeros.
    set.seed(8)
    x <- rnorm(9)
    path9 <- rbind(cbind(0, diag(8)), 0) + rbind(0, cbind(diag(8), 0))
    stored <- function(W, kind = "CsparseMatrix") {
        S <- methods::as(methods::as(W, "CsparseMatrix"), kind)
        S@x[S@x == 2] <- 0
        S
    }
    marked <- path9
    marked[1, 2] <- 2
    both <- path9
    both[1, 2] <- both[2, 1] <- 2
    cases <- list(
        list("the only link of a row stored as zero", stored(marked)),
        list("as triplets", stored(marked, kind = "TsparseMatrix")),
        list("both ways, symmetric storage", stored(methods::as(both, "symmetricMatrix"))))
    for (case in cases) {
        S <- case[[2]]
        dense <- as.matrix(S)
        label <- case[[1]]
        expect_identical(our_listw(S), our_listw(dense), label = label)
        lw <- as_listw(S)
        expect_equal(moran_test(x, S)[1:3], spdep::moran.test(x, lw, zero.policy = TRUE)[1:3],
                     tolerance = 1e-12, label = paste(label, "moran"))
        expect_equal(geary_test(x, S)[1:3], spdep::geary.test(x, lw, zero.policy = TRUE)[1:3],
                     tolerance = 1e-12, label = paste(label, "geary"))
        set.seed(1)
        ours <- moran_mc(x, S, 99)
        set.seed(1)
        expect_equal(ours$res, spdep::moran.mc(x, lw, 99, zero.policy = TRUE)$res, tolerance = 1e-12,
                     label = paste(label, "moran_mc"))
    }
})

test_that("a symmetric sparse W gives both triangles", {
    skip_slow_spdep()
    # Matrix keeps one triangle of a symmetric matrix, which mat2listw()
    # reads as if it were all: the list of the same matrix in full is meant.
    binary <- (quakes_W(120) > 0) * 1
    packed <- methods::as(binary, "CsparseMatrix")
    expect_s4_class(packed, "dsCMatrix")
    expect_identical(our_listw(packed), their_listw(binary))
})

test_that("spdep and spatialreg give the same answers on it as on mat2listw()'s", {
    skip_slow_spdep()
    skip_if_not_installed("spatialreg")
    tracts <- boston()
    W <- spatial_weights(as.matrix(tracts[, c("LON", "LAT")]), 0.03)
    ours <- as_listw(W)
    theirs <- their_listw(W)
    y <- log(tracts$CMEDV)
    same <- function(f, label) expect_identical(f(ours), f(theirs), label = label)
    same(function(lw) spdep::localmoran(y, lw, zero.policy = TRUE), "localmoran")
    same(function(lw) spdep::moran.test(y, lw, zero.policy = TRUE)[1:5], "moran.test")
    same(function(lw) spdep::geary.test(y, lw, zero.policy = TRUE)[1:5], "geary.test")
    same(function(lw) coef(spatialreg::lagsarlm(log(CMEDV) ~ log(LSTAT) + I(RM^2), data = tracts,
                                               listw = lw, method = "eigen", zero.policy = TRUE)),
         "lagsarlm")
})

test_that("the symmetric form gives back W and spatialreg's fast methods", {
    skip_slow_spdep()
    skip_if_not_installed("spatialreg")
    tracts <- boston()
    xy <- as.matrix(tracts[, c("LON", "LAT")])
    quakes <- quakes_W()
    for (case in list(list("Boston tracts", spatial_weights(xy, 0.03)), list("quakes", quakes))) {
        W <- case[[2]]
        lw <- as_listw(W, symmetric = TRUE)
        expect_gt(sum(spdep::card(lw$neighbours) == 0), 0, label = case[[1]])
        expect_true(spatialreg::can.be.simmed(lw), label = case[[1]])
        expect_identical(lw$neighbours, as_listw(W)$neighbours, label = case[[1]])
        general <- attr(lw$weights, "glist")
        expect_true(spdep::is.symmetric.glist(lw$neighbours, general), label = case[[1]])
        standardised <- spdep::listw2mat(lw)
        expect_lt(max(abs(standardised - W)[W > 0] / W[W > 0]), 1e-12, label = case[[1]])
    }

    # The same estimate as on spdep's own inverse-distance list. The two
    # lists differ in the last bits of their weights, which moves the
    # optimum of a flat likelihood by about the optimiser's tolerance
    # (1.5e-8): this model's is not flat.
    spdep_own <- function(t) {
        nb <- suppressWarnings(spdep::dnearneigh(xy, 0, t, bounds = c("GT", "LE")))
        suppressWarnings(spdep::nb2listw(nb, glist = lapply(spdep::nbdists(nb, xy), function(d) 1 / d),
                                         style = "W", zero.policy = TRUE))
    }
    W <- spatial_weights(xy, 0.03)
    theirs <- spdep_own(0.03)
    ours <- as_listw(W, symmetric = TRUE)
    model <- log(CMEDV) ~ log(LSTAT) + I(RM^2)
    for (method in c("Matrix", "Chebyshev")) {
        fit <- function(lw) spatialreg::lagsarlm(model, data = tracts, listw = lw, method = method,
                                                 zero.policy = TRUE)
        a <- fit(ours)
        b <- fit(theirs)
        expect_lt(abs(a$rho - b$rho), 1e-8, label = method)
        expect_equal(a$LL, b$LL, tolerance = 1e-10, label = method)
    }
    expect_error(spatialreg::lagsarlm(model, data = tracts, listw = as_listw(W), method = "Matrix",
                                      zero.policy = TRUE), "symmetric")
    error_model <- spatialreg::errorsarlm(model, data = tracts, listw = ours, method = "Matrix",
                                          zero.policy = TRUE)
    expect_true(is.finite(error_model$lambda))

    # The model with both a lag and an error term, on two parameters whose
    # likelihood is flatter: the same estimates to 1e-6. CHOLMOD cannot
    # factor the "Matrix" method's matrix at 0.03 on either list, so that
    # method is taken at a threshold that leaves no tract isolated.
    for (case in list(list(0.03, "Chebyshev"), list(0.08, "Matrix"))) {
        W <- spatial_weights(xy, case[[1]])
        theirs <- spdep_own(case[[1]])
        fit <- function(lw) {
            f <- spatialreg::sacsarlm(model, data = tracts, listw = lw, method = case[[2]], zero.policy = TRUE)
            c(rho = f$rho, lambda = f$lambda)
        }
        expect_lt(max(abs(fit(as_listw(W, symmetric = TRUE)) - fit(theirs))), 1e-6,
                  label = sprintf("sacsarlm, %s at %g", case[[2]], case[[1]]))
    }
})

test_that("the symmetric form of a W that no symmetric matrix gives is refused", {
    skip_slow_spdep()
    advice <- "; use symmetric = FALSE$"
    one_way <- odd
    # Consistent along a tree, but not around the cycle 1 - 2 - 3.
    cycle <- rbind(c(0, 0.5, 0.5), c(0.5, 0, 0.5), c(0.25, 0.75, 0))
    cases <- list(
        list("links one way", one_way,
             "^'W' is not the row standardisation of a symmetric matrix: W\\[2, 3\\] > 0 but W\\[3, 2\\] = 0 \\(4 links go one way only\\)"),
        list("ratios around a cycle", cycle,
             "^'W' is not the row standardisation of a symmetric matrix: around a cycle through W\\[\\d, \\d\\] the ratios W\\[i, j\\] / W\\[j, i\\] disagree by [0-9.e-]+"))
    for (case in cases) {
        err <- tryCatch({ as_listw(case[[2]], symmetric = TRUE); NULL }, error = function(e) e)
        expect_match(conditionMessage(err), paste0(case[[3]], ".*", advice), label = case[[1]])
    }
    # Rows of a symmetric matrix scaled by any factors are fine, and so is
    # any style: with "B" the weights are the general weights themselves,
    # proportional to that matrix on its one connected set, their row sums
    # averaging one.
    symmetric <- odd + t(odd)
    lw <- as_listw(symmetric * c(1, 2, 3, 4, 5, 6), style = "B", symmetric = TRUE)
    expect_true(attr(lw$weights, "glistsym"))
    G <- spdep::listw2mat(lw)
    ratio <- (G / symmetric)[symmetric > 0]
    expect_equal(ratio, rep(ratio[1], length(ratio)), tolerance = 1e-14)
    expect_equal(sum(G), 6, tolerance = 1e-14)
})

test_that("each kind of bad argument raises its own error", {
    skip_if_not_installed("spdep")
    W <- odd
    cases <- list(
        list("style unknown", W, "X", FALSE,
             "^'style' must be one of \"W\", \"B\", \"C\", \"U\", \"S\", \"minmax\", \"M\"$"),
        list("two styles", W, c("W", "B"), FALSE, "^'style' must be one of"),
        # spdep takes a style only as it is spelt.
        list("style abbreviated", W, "minm", FALSE, "^'style' must be one of"),
        list("symmetric NA", W, "W", NA, "^'symmetric' must be TRUE or FALSE$"),
        list("symmetric a string", W, "W", "yes", "^'symmetric' must be TRUE or FALSE$"),
        list("a data frame", as.data.frame(W), "W", FALSE, "^'W' must be a square numeric matrix$"),
        list("not square", W[, 1:5], "W", FALSE, "^'W' must be a square numeric matrix$"),
        list("logical", W > 0, "W", FALSE, "^'W' must be a square numeric matrix$"),
        list("character", matrix("1", 2, 2), "W", FALSE, "^'W' must be a square numeric matrix$"),
        list("a vector", c(W), "W", FALSE, "^'W' must be a square numeric matrix$"),
        list("no points", matrix(0, 0, 0), "W", FALSE, "^'W' has no rows: a weights list needs at least one point$"),
        list("negative", `[<-`(W, 2, 3, -1), "W", FALSE, "^'W' has negative entries$"),
        list("NA", `[<-`(W, 2, 3, NA), "W", FALSE, "^'W' has NA, NaN or infinite entries$"),
        list("infinite", `[<-`(W, 2, 3, Inf), "W", FALSE, "^'W' has NA, NaN or infinite entries$"),
        list("sparse negative", Matrix::Matrix(`[<-`(W, 2, 3, -1), sparse = TRUE), "W", FALSE,
             "^'W' has negative entries$"),
        list("no link", matrix(0, 3, 3), "W", FALSE,
             "^'W' has no positive weight: a weights list needs at least one link$"))
    for (case in cases) {
        err <- tryCatch({ as_listw(case[[2]], style = case[[3]], symmetric = case[[4]]); NULL },
                        error = function(e) e)
        kind <- if (grepl("^\\^'(style|symmetric)'", case[[5]])) "argument" else "W"
        expect_s3_class(err, paste0("quorvex_error_", kind))
        expect_match(conditionMessage(err), case[[5]], label = case[[1]])
        expect_null(conditionCall(err), label = case[[1]])
    }
})

test_that("without spdep, as_listw() says so", {
    skip_unless_memory_limits()
    # A library with this package and Rcpp but not the site library, where
    # spdep is.
    lib <- tempfile()
    dir.create(lib)
    on.exit(unlink(lib, recursive = TRUE))
    for (p in c("quorvex", "Rcpp")) file.symlink(find.package(p), file.path(lib, p))
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    writeLines(c("cat(requireNamespace('spdep', quietly = TRUE), '\\n')",
                 "tryCatch(quorvex::as_listw(diag(2)), error = function(e) cat(conditionMessage(e), '\\n'))"),
               script)
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), stdout = TRUE,
                   stderr = TRUE, env = paste0(c("R_LIBS=", "R_LIBS_USER=", "R_LIBS_SITE="), lib))
    expect_identical(out, c("FALSE ", paste("as_listw() makes weights lists for the spdep package, which is not",
                                            "installed: install.packages(\"spdep\") ")))
})

# ---- spdep's lists as W ----

# Points with islands and region ids; the neighbours within 0.12.
island_nb <- function() {
    set.seed(21)
    xy <- matrix(runif(120), 60)
    nb <- suppressWarnings(spdep::dnearneigh(xy, 0, 0.12, row.names = sprintf("r%02d", 1:60)))
    list(xy = xy, nb = nb)
}

test_that("a weights list is the matrix of its weights as coded, a neighbours list its links", {
    skip_slow_spdep()
    fixture <- island_nb()
    nb <- fixture$nb
    ids <- attr(nb, "region.id")
    isolated <- spdep::card(nb) == 0L
    expect_gt(sum(isolated), 0)
    inverse <- lapply(spdep::nbdists(nb, fixture$xy), function(d) 1 / d)
    coerces <- methods::existsMethod("coerce", c("listw", "CsparseMatrix"))
    for (glist in list(NULL, inverse)) {
        for (style in c("W", "B", "C", "U", "S", "minmax")) {
            label <- paste0(if (is.null(glist)) "binary" else "general", ", style ", style)
            lw <- suppressWarnings(spdep::nb2listw(nb, glist = glist, style = style, zero.policy = TRUE))
            M <- as_weights_matrix(lw)
            expect_s4_class(M, "dgCMatrix")
            expect_identical(dimnames(M), list(ids, ids), label = label)
            expect_identical(unname(as.matrix(M)), unname(spdep::listw2mat(lw)), label = label)
            if (coerces) {
                expect_identical(unname(as.matrix(M)), unname(as.matrix(methods::as(lw, "CsparseMatrix"))),
                                 label = label)
            }
            expect_true(all(Matrix::rowSums(M)[isolated] == 0), label = label)
        }
    }
    binary <- spdep::listw2mat(spdep::nb2listw(nb, style = "B", zero.policy = TRUE))
    expect_identical(unname(as.matrix(as_weights_matrix(nb))), unname(binary))
    # A matrix comes back as its sparse copy; a list of as_listw() as its W.
    expect_identical(as_weights_matrix(odd), as_sparse(odd))
    expect_identical(as.matrix(as_weights_matrix(as_listw(odd, style = "B"))), odd, ignore_attr = TRUE)
})

test_that("the tests take a weights list as they take its matrix", {
    skip_slow_spdep()
    fixture <- island_nb()
    set.seed(4)
    x <- fixture$xy[, 1] + rnorm(60)
    for (style in c("W", "B", "S")) {
        lw <- spdep::nb2listw(fixture$nb, style = style, zero.policy = TRUE)
        M <- spdep::listw2mat(lw)
        fields <- c("statistic", "p.value", "estimate")
        expect_identical(moran_test(x, lw)[fields], moran_test(x, M)[fields], label = style)
        expect_identical(local_moran(x, lw), local_moran(x, M), label = style)
        set.seed(9)
        ours <- local_moran(x, lw, nsim = 99)
        set.seed(9)
        expect_identical(ours, local_moran(x, M, nsim = 99), label = style)
    }
    expect_identical(moran_test(x, fixture$nb)[fields], moran_test(x, spdep::nb2mat(fixture$nb, style = "B",
                                                                                    zero.policy = TRUE))[fields])
})

test_that("as_listw() takes a weights list as it is and a neighbours list as its links", {
    skip_slow_spdep()
    nb <- island_nb()$nb
    lw <- spdep::nb2listw(nb, style = "B", zero.policy = TRUE)
    expect_identical(as_listw(lw), lw)
    # Style "S" of the later releases of spdep differs where points have no
    # neighbours (see spdep_scales_s_by_all()).
    styles <- c("W", "B", "C", "U", if (!spdep_scales_s_by_all()) "S")
    for (style in styles) {
        ours <- as_listw(nb, style = style)
        theirs <- spdep::nb2listw(nb, style = style, zero.policy = TRUE)
        expect_identical(attr(ours, "region.id"), attr(nb, "region.id"), label = style)
        expect_identical(unclass(spdep::card(ours$neighbours)), unclass(spdep::card(nb)), label = style)
        expect_equal(spdep::listw2mat(ours), spdep::listw2mat(theirs), tolerance = 1e-15, label = style)
        # A weights list coded again: its weights as the general ones.
        expect_equal(spdep::listw2mat(as_listw(lw, style = style)), spdep::listw2mat(theirs),
                     tolerance = 1e-15, label = paste("recoded", style))
    }
})

test_that("the list of as_listw() prints with its points without neighbours", {
    skip_slow_spdep()
    W <- quakes_W(120)
    lw <- as_listw(W)
    expect_gt(sum(spdep::card(lw$neighbours) == 0), 0)
    expect_identical(attr(lw, "zero.policy"), TRUE)
    # spdep takes the policy from the list's attribute from 1.3 on; its
    # earlier print method takes it only as an argument, given here as the
    # later ones take it.
    takes_attribute <- !is.null(formals(utils::getS3method("print", "listw"))$zero.policy)
    out <- if (takes_attribute) {
        utils::capture.output(print(lw))
    } else {
        utils::capture.output(print(lw, zero.policy = attr(lw, "zero.policy")))
    }
    expect_match(out, "regions? with no links", all = FALSE)
    expect_match(out, "^Weights style: W", all = FALSE)
})

test_that("a list that cannot stand for a W is refused, saying why", {
    nb <- structure(list(2L, c(1L, 3L), 2L, 0L), class = "nb", region.id = c("a", "b", "c", "d"))
    lw <- structure(list(style = "B", neighbours = nb, weights = list(1, c(1, 1), 1, NULL)),
                    class = c("listw", "nb"))
    expect_identical(as.matrix(as_weights_matrix(lw)), as.matrix(as_weights_matrix(nb)))
    expect_identical(as_weights_matrix(nb)["d", ], c(a = 0, b = 0, c = 0, d = 0))
    weight <- function(i, value) {
        lw$weights[i] <- list(value)
        lw
    }
    neighbour <- function(i, value) {
        nb[i] <- list(value)
        nb
    }
    not_number <- "^'W' has neighbours that are not indices of its 4 points$"
    cases <- list(
        list("no weights", structure(lw[c("style", "neighbours")], class = class(lw)),
             "^'W' is a weights list without a list of neighbours and a list of weights of the same length$"),
        list("a weight too many", weight(1, c(1, 2)),
             "^'W' is a weights list whose weights do not match its neighbours in number$"),
        list("an island with a weight", weight(4, 1),
             "^'W' is a weights list whose weights do not match its neighbours in number$"),
        list("weights as text", weight(2, c("1", "1")), "^'W' is a weights list of weights that are not numbers$"),
        list("a negative weight", weight(2, c(1, -1)), "^'W' has negative entries$"),
        list("an NA weight", weight(2, c(1, NA)), "^'W' has NA, NaN or infinite entries$"),
        list("a neighbour beyond the points", neighbour(3, 5L), not_number),
        list("a neighbour 0 among others", neighbour(2, c(0L, 1L)), not_number),
        list("a fractional neighbour", neighbour(1, 1.5), not_number),
        list("neighbours as text", neighbour(1, "b"), "^'W' has neighbours that are not point indices$"),
        list("a neighbour twice", neighbour(2, c(1L, 1L)), "^'W' lists a neighbour twice for a point$"))
    for (case in cases) {
        err <- tryCatch({ as_weights_matrix(case[[2]]); NULL }, error = function(e) e)
        expect_s3_class(err, "quorvex_error_W")
        expect_match(conditionMessage(err), case[[3]], label = case[[1]])
    }
    # The functions that take a W say the same.
    expect_error(moran_test(1:4 + 0, cases[[2]][[2]]), cases[[2]][[3]], class = "quorvex_error_W")
})
