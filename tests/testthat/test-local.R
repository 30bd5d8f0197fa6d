# local_moran() and local_g(): the analytical moments against spdep's
# localmoran() and localG(), the permutation test against the same draws
# replayed point by point, its validity under spatial randomness and its
# agreement with spdep's localmoran_perm(), the clusters, many variables at
# once, and every kind of bad argument.

boston_tracts <- function() {
    skip_if_not_installed("spData")
    e <- new.env()
    utils::data("boston", package = "spData", envir = e)
    list(x = log(e$boston.c$CMEDV), points = e$boston.utm, W = rcpp_spatial_weights(e$boston.utm, 3))
}

quakes_case <- function() {
    list(x = datasets::quakes$mag,
         W = rcpp_spatial_weights(as.matrix(datasets::quakes[, c("long", "lat")]), 1))
}

# The permutation test replayed by hand, point by point: simulation s gives
# the neighbours of point i (in the order of W's columns) the values at
# positions draws[s, ] of the other points, in their order with point n in
# i's place; the statistic of each simulation from the lag, as it is
# defined; its ranks with a relative tolerance for ties.
replayed_local <- function(x, W, nsim, seed, statistic, share = NULL, y = x) {
    n <- length(x)
    s <- rowSums(W)
    V <- W / ifelse(s > 0, s, 1)
    k <- rowSums(W != 0)
    kmax <- max(k)
    set.seed(seed)
    draws <- t(vapply(seq_len(nsim), function(s) sample.int(n - 1L, kmax, useHash = kmax <= (n - 1) / 2),
                      integer(kmax)))
    z <- x - mean(x)
    m2 <- sum(z^2) / n
    of_lag <- switch(statistic,
                     moran = function(i, lag) z[i] / m2 * (lag - sum(V[i, ]) * mean(x)),
                     g = function(i, lag) lag / (sum(x) - x[i]),
                     gstar = function(i, lag) (share[i] * x[i] + (1 - share[i]) * lag) / sum(x),
                     bv = function(i, lag) (z[i] / sd(x)) * (lag - sum(V[i, ]) * mean(y)) / sd(y))
    res <- matrix(NA_real_, n, 6, dimnames = list(NULL, c("mean", "var", "greater", "less", "two.sided", "folded")))
    for (i in which(k > 0)) {
        others <- seq_len(n - 1L)
        if (i != n) others[i] <- n
        neighbours <- which(W[i, ] != 0)
        values <- matrix(y[others[draws[, seq_along(neighbours)]]], nsim)
        simulated <- of_lag(i, drop(values %*% V[i, neighbours]))
        observed <- of_lag(i, sum(V[i, ] * y))
        slack <- 1e-9 * max(abs(simulated))
        above <- sum(simulated >= observed - slack)
        below <- sum(simulated <= observed + slack)
        rank <- nsim - above + 1 + (above + below - nsim) / 2
        res[i, ] <- c(mean(simulated), var(simulated), (above + 1) / (nsim + 1), (below + 1) / (nsim + 1),
                      min(1, 2 * min(rank, nsim + 2 - rank) / (nsim + 1)), (min(above, below) + 1) / (nsim + 1))
    }
    res
}

local_of <- function(statistic) switch(statistic, moran = local_moran, g = local_g)

# Under valgrind R runs some 50 times slower, and these tests exercise R
# code only: the heavier ones run lighter there or not at all.
under_valgrind <- function() nzchar(Sys.getenv("QUORVEX_VALGRIND"))

# The hot and cold spots of spdep's localG() result at 0.05: "High" and
# "Low" by the sign of the deviate where its p-value (the fifth of its
# internals) is significant.
g_clusters <- function(theirs, linked) {
    significant <- linked & attr(theirs, "internals")[, 5] <= 0.05
    ifelse(!linked, "Isolated", ifelse(!significant, "Not significant", ifelse(theirs > 0, "High", "Low")))
}

test_that("without permutations the results are spdep's localmoran() and localG()", {
    skip_unless_spdep()
    boston <- boston_tracts()
    quakes <- quakes_case()
    points <- scattered(301, 5)
    cases <- list(
        list("Boston tracts, log value, islands", boston$x, boston$W),
        list("the quakes, magnitude", quakes$x, quakes$W),
        list("the quakes, a sparse W", quakes$x, methods::as(quakes$W, "CsparseMatrix")),
        list("random points with duplicates and islands", points$x, points$W),
        list("weighted, asymmetric, self-neighbour", odd_x, odd))
    for (case in cases) {
        x <- case[[2]]
        lw <- as_listw(case[[3]])
        linked <- Matrix::rowSums(case[[3]]) > 0
        for (alternative in c("two.sided", "greater", "less")) {
            label <- sprintf("%s, %s", case[[1]], alternative)
            theirs <- spdep::localmoran(x, lw, zero.policy = TRUE, alternative = alternative)
            ours <- local_moran(x, case[[3]], alternative = alternative)
            expect_equal(as.matrix(ours[1:5]), unclass(theirs)[, 1:5], tolerance = 1e-10,
                         ignore_attr = TRUE, label = label)
            expect_identical(names(ours)[1:5], colnames(theirs)[1:5], label = label)
            quadrant <- as.character(attr(theirs, "quadr")$mean)
            significant <- linked & theirs[, 5] <= 0.05
            expect_identical(as.character(ours$cluster),
                             ifelse(!linked, "Isolated", ifelse(significant, quadrant, "Not significant")),
                             label = label)

            theirs <- spdep::localG(x, lw, zero.policy = TRUE, return_internals = TRUE, alternative = alternative)
            ours <- local_g(x, case[[3]], alternative = alternative)
            expect_equal(ours$Z.Gi, as.vector(theirs), tolerance = 1e-10, label = label)
            expect_equal(as.matrix(ours[1:5]), attr(theirs, "internals"), tolerance = 1e-10,
                         ignore_attr = TRUE, label = label)
            expect_identical(as.character(ours$cluster), g_clusters(theirs, linked), label = label)
        }
    }
})

test_that("the permutation test is the draws replayed point by point, in any batches", {
    # k from 0 to 22: with nsim = 99 the points with at most 9 neighbours
    # take their sums from the cross products of the draws, the others from
    # the simulated lags; batches of 50 entries hold one point.
    set.seed(3)
    p <- matrix(runif(600), 300)
    W <- rcpp_spatial_weights(p, 0.12)
    W[5, ] <- 0
    x <- p[, 1] + rnorm(300, sd = 0.3)
    cases <- list(list("inverse distances", x, W, 99),
                  list("integer values, binary W: many ties", round(3 * x), (W > 0) * 1, 99),
                  list("more simulations than points", x, W, 400),
                  list("weighted, asymmetric, self-neighbour", odd_x, odd, 39))
    if (under_valgrind()) cases <- cases[4]
    for (case in cases) {
        for (statistic in c("moran", "g")) {
            reference <- replayed_local(case[[2]], case[[3]], case[[4]], 11, statistic)
            for (batch in c(50, 2^19)) {
                label <- sprintf("%s, %s, batches of %g", case[[1]], statistic, batch)
                old <- options(quorvex.local_batch = batch)
                for (alternative in c("two.sided", "greater", "less")) {
                    set.seed(11)
                    ours <- local_of(statistic)(case[[2]], case[[3]], case[[4]], alternative)
                    p <- reference[, alternative]
                    expect_equal(ours[[9]], p, tolerance = 1e-12, label = paste(label, alternative))
                }
                expect_equal(ours[[6]], reference[, "mean"], tolerance = 1e-10, label = label)
                expect_equal(ours[[7]], reference[, "var"], tolerance = 1e-8, label = label)
                expect_equal(ours[[8]], (ours[[1]] - ours[[6]]) / sqrt(ours[[7]]), label = label)
                expect_equal(ours[[10]], reference[, "folded"], tolerance = 1e-12, label = label)
                options(old)
            }
        }
    }
})

test_that("the same seed gives the same draws whatever the batches and the other variables", {
    points <- scattered(400, 8)
    y <- points$x
    other <- rnorm(400)
    set.seed(5)
    one <- local_moran(y, points$W, 199)
    after <- .Random.seed
    old <- options(quorvex.local_batch = 1000)
    on.exit(options(old))
    set.seed(5)
    expect_identical(local_moran(y, points$W, 199), one)
    expect_identical(.Random.seed, after)
    set.seed(5)
    both <- local_moran(data.frame(other = other, y = y), points$W, 199)
    expect_named(both, c("other", "y"))
    expect_identical(both$y, one)
    expect_identical(.Random.seed, after)
    set.seed(5)
    alone <- local_g(y, points$W, 199)
    set.seed(5)
    expect_identical(local_g(cbind(y, other), points$W, 199)$y, alone)
})

test_that("under spatial randomness the permutation p-values are valid", {
    skip_if(under_valgrind(), "30 permutation tests of 2000 points")
    # Independent values on 2000 random points with about 19 neighbours
    # each: about 5 % of the two-sided and one-sided p-values at or below
    # 0.05, and 10 % of the folded ones, which count the nearer tail. The
    # points share their draws and overlap, so that the shares of one
    # sample of x spread more than binomially: five samples.
    set.seed(21)
    p <- matrix(runif(4000), 2000)
    W <- rcpp_spatial_weights(p, 0.055)
    shares <- list()
    for (r in 1:5) {
        x <- rnorm(2000)
        for (statistic in c("moran", "g")) {
            for (alternative in c("two.sided", "greater")) {
                res <- local_of(statistic)(x, W, 199, alternative)
                shares[[paste(statistic, alternative, "sim")]] <- c(shares[[paste(statistic, alternative, "sim")]],
                                                                    mean(res[[9]] <= 0.05))
                shares[[paste(statistic, "folded")]] <- c(shares[[paste(statistic, "folded")]], mean(res[[10]] <= 0.05))
            }
        }
    }
    for (name in names(shares)) {
        expected <- if (grepl("folded", name)) 0.10 else 0.05
        expect_lt(abs(mean(shares[[name]]) - expected), 0.3 * expected, label = name)
    }
})

test_that("on clustered data the permutation test agrees with spdep's localmoran_perm()", {
    skip_unless_spdep()
    boston <- boston_tracts()
    # spdep draws with replacement, which makes no difference to speak of
    # while the points have few neighbours against the 506 tracts: a
    # threshold of 1.5 km gives at most 50.
    W <- rcpp_spatial_weights(boston$points, 1.5)
    lw <- as_listw(W)
    nsim <- 499
    set.seed(8)
    theirs <- suppressWarnings(spdep::localmoran_perm(boston$x, lw, nsim, zero.policy = TRUE))
    set.seed(8)
    ours <- local_moran(boston$x, W, nsim)
    linked <- !is.na(ours[[10]])
    expect_identical(linked, rowSums(W) > 0)
    # Both estimate the same tail probabilities and moments from nsim draws
    # each: the differences stay within a few of their standard errors. The
    # two-sided p-value doubles the folded one's tail.
    for (column in c("Pr(z != E(Ii)) Sim", "Pr(folded) Sim")) {
        doubled <- if (column == "Pr(folded) Sim") 1 else 2
        tail <- (ours[[column]][linked] + theirs[linked, column]) / 2 / doubled
        error <- doubled * (sqrt(2 * tail * (1 - tail) / nsim) + 2 / (nsim + 1))
        expect_true(all(abs(ours[[column]][linked] - theirs[linked, column]) <= 5 * error), label = column)
    }
    expect_equal(ours[["Var.Ii Sim"]][linked], unname(theirs[linked, "Var.Ii"]), tolerance = 0.1)
    sd <- sqrt(theirs[linked, "Var.Ii"] / nsim)
    expect_true(all(abs(ours[["E.Ii Sim"]][linked] - theirs[linked, "E.Ii"]) <= 5 * sqrt(2) * sd))
    # The one-sided p-values point the right way: "greater" is small in the
    # upper tail, "less" in the lower one; the two add up to 1 + 1 / (nsim +
    # 1) but for ties, which the repeated values of the tracts make, and the
    # folded p-value is the smaller.
    set.seed(8)
    greater <- local_moran(boston$x, W, nsim, "greater")[[9]]
    set.seed(8)
    less <- local_moran(boston$x, W, nsim, "less")[[9]]
    expect_true(all((greater + less)[linked] >= (nsim + 2) / (nsim + 1) - 1e-12))
    expect_gt(mean((greater + less)[linked] == (nsim + 2) / (nsim + 1)), 0.5)
    expect_identical(ours[["Pr(folded) Sim"]], pmin(greater, less))
    z <- ours[["Z.Ii Sim"]]
    expect_identical(greater[which.max(z)], 1 / (nsim + 1))
    expect_lt(less[which.min(z)], 0.01)
    expect_true(all(greater[linked & z > 2] < 0.05) && all(less[linked & z < -2] < 0.05))
})

test_that("the clusters come from the quadrants, the adjusted p-values and alpha", {
    x <- path_x
    W <- path
    res <- local_moran(x, W)
    expect_s3_class(res$cluster, "factor")
    expect_identical(levels(res$cluster),
                     c("High-High", "Low-Low", "Low-High", "High-Low", "Not significant", "Isolated"))
    expect_identical(levels(local_g(x, W)$cluster), c("High", "Low", "Not significant", "Isolated"))
    expect_identical(as.character(res$cluster[5]), "Isolated")

    boston <- boston_tracts()
    names <- sprintf("tract%03d", seq_along(boston$x))
    W <- `dimnames<-`(boston$W, list(names, names))
    for (statistic in c("moran", "g")) {
        for (nsim in c(0, 99)) {
            label <- sprintf("%s, nsim = %d", statistic, nsim)
            set.seed(4)
            plain <- local_of(statistic)(boston$x, W, nsim, alpha = 0.1)
            set.seed(4)
            adjusted <- local_of(statistic)(boston$x, W, nsim, p.adjust = "holm", alpha = 0.1)
            expect_identical(rownames(plain), names, label = label)
            p <- if (nsim > 0) plain[[9]] else plain[[5]]
            isolated <- plain$cluster == "Isolated"
            expect_identical(is.na(p), as.vector(isolated), label = label)
            for (case in list(list(plain, p), list(adjusted, stats::p.adjust(p, "holm")))) {
                shown <- !isolated & case[[1]]$cluster != "Not significant"
                expect_identical(shown, !isolated & case[[2]] <= 0.1, label = label)
            }
            expect_lt(sum(adjusted$cluster != "Not significant"), sum(plain$cluster != "Not significant"))
            if (statistic == "moran") {
                # Positive association shows as High-High and Low-Low.
                counts <- table(plain$cluster)
                expect_gt(counts[["High-High"]] + counts[["Low-Low"]], 4 * (counts[["Low-High"]] + counts[["High-Low"]]))
            } else {
                high <- plain$cluster == "High"
                expect_true(all(plain$Z.Gi[high] > 0) && all(plain$Z.Gi[plain$cluster == "Low"] < 0), label = label)
            }
        }
    }
})

test_that("many variables give a named list, constant ones NA with a warning", {
    points <- scattered(200, 4)
    X <- cbind(a = points$x, flat = 2, points$x^2)
    expect_warning(res <- local_moran(X, points$W), "'x' has constant columns, whose tests are NA: flat",
                   fixed = TRUE)
    expect_named(res, c("a", "flat", "V3"))
    expect_identical(res$a, local_moran(points$x, points$W))
    expect_identical(res$V3, local_moran(points$x^2, points$W))
    expect_identical(names(res$flat), names(res$a))
    expect_true(all(is.na(res$flat$Ii)) && all(is.na(res$flat$cluster)))
    expect_identical(levels(res$flat$cluster), levels(res$a$cluster))
    # Deviations from the mean make the tests blind to a shift of x.
    far <- local_g(1e8 + points$x, points$W, 0)
    near <- local_g(points$x, points$W, 0)
    # 1e8 + x itself is x rounded to about 1e-8.
    expect_equal(far$Z.Gi, near$Z.Gi, tolerance = 1e-6)
    set.seed(2)
    far <- local_moran(1e8 + points$x, points$W, 99)
    set.seed(2)
    near <- local_moran(points$x, points$W, 99)
    expect_equal(far[2:10], near[2:10], tolerance = 1e-6)
})

test_that("each kind of bad argument raises its own error", {
    x <- c(1, 2, 4, 8)
    W <- path[1:4, 1:4]
    nsim <- "'nsim' must be a whole number of at least 0"
    cases <- list(
        list("unknown alternative", list(x, W, alternative = "bigger"),
             "'alternative' must be one of \"greater\", \"less\" and \"two.sided\""),
        list("unknown p.adjust", list(x, W, p.adjust = "tukey"),
             paste0("'p.adjust' must be one of ", paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "))),
        list("two p.adjust", list(x, W, p.adjust = c("holm", "fdr")),
             paste0("'p.adjust' must be one of ", paste0("\"", stats::p.adjust.methods, "\"", collapse = ", "))),
        list("alpha 0", list(x, W, alpha = 0), "'alpha' must be a number between 0 and 1"),
        list("alpha NA", list(x, W, alpha = NA_real_), "'alpha' must be a number between 0 and 1"),
        list("nsim -1", list(x, W, nsim = -1), nsim),
        list("nsim 9.5", list(x, W, nsim = 9.5), nsim),
        list("nsim NA", list(x, W, nsim = NA_real_), nsim),
        list("nsim Inf", list(x, W, nsim = Inf), nsim),
        list("nsim character", list(x, W, nsim = "9"), nsim),
        list("two nsim", list(x, W, nsim = c(9, 99)), nsim),
        list("character x", list(as.character(x), W), "'x' must be a numeric vector"),
        list("x too short", list(x[-1], W), "'x' has 3 values but 'W' has 4 rows"),
        list("NA in x", list(replace(x, 2, NA), W), "'x' has NA, NaN or infinite values"),
        list("NA in a column", list(cbind(a = x, b = replace(x, 3, NA)), W),
             "'x' has NA, NaN or infinite values in columns: b"),
        list("W not square", list(x, W[, 1:3]), "'W' must be a square numeric matrix"),
        list("W a data frame", list(x, as.data.frame(W)), "'W' must be a square numeric matrix"),
        list("NaN in W", list(x, replace(W, 2, NaN)), "'W' has NA, NaN or infinite entries"),
        list("negative W", list(x, replace(W, 2, -1)), "'W' has negative entries"),
        list("a row sum overflows", list(x, replace(W, c(2, 6), .Machine$double.xmax)),
             "a row sum of 'W' overflows: rescale 'W'"),
        list("a full row with itself, permuted", list(x, replace(W, c(1, 5, 9, 13), 1), nsim = 9),
             "a point has 4 neighbours, more than the 3 other points whose values are permuted"),
        list("constant x", list(rep(3, 4), W), "'x' is constant: NAME is undefined"),
        list("only constant columns", list(cbind(a = 1, b = rep(3, 4)), W), "'x' has only constant columns: NAME is undefined"),
        list("no neighbours at all", list(x, matrix(0, 4, 4)),
             "NAME needs at least one point with neighbours; 'W' has 0"))
    for (case in cases) {
        for (statistic in c("moran", "g")) {
            name <- c(moran = "local Moran's I", g = "Getis-Ord's Gi")[[statistic]]
            label <- sprintf("%s, %s", case[[1]], statistic)
            err <- tryCatch({ do.call(local_of(statistic), case[[2]]); NULL }, error = function(e) e)
            expect_s3_class(err, error_class(case[[3]]))
            expect_identical(conditionMessage(err), sub("NAME", name, case[[3]], fixed = TRUE), label = label)
            expect_null(conditionCall(err), label = label)
        }
    }
})

test_that("variables = \"rows\" reads genes by cells as the transposed call reads cells by genes", {
    points <- scattered(150, 6)
    set.seed(6)
    cells <- cbind(g1 = points$x, g2 = rpois(150, 2), g3 = rbinom(150, 1, 0.2))
    cells[sample(150, 60), 2] <- 0
    genes <- t(cells)
    for (statistic in c("moran", "g")) {
        for (form in c("base", "dgCMatrix")) {
            label <- sprintf("%s, %s", statistic, form)
            by_rows <- if (form == "base") genes else methods::as(genes, "CsparseMatrix")
            set.seed(9)
            expected <- local_of(statistic)(cells, points$W, 99)
            set.seed(9)
            expect_identical(local_of(statistic)(by_rows, points$W, 99, variables = "rows"), expected, label = label)
            expect_identical(local_of(statistic)(by_rows, points$W, variables = "r"), local_of(statistic)(cells, points$W),
                             label = label)
        }
        err <- tryCatch(local_of(statistic)(genes, points$W, variables = "genes"), error = identity)
        expect_s3_class(err, "quorvex_error_argument")
        expect_identical(conditionMessage(err), "'variables' must be one of \"columns\" or \"rows\"")
    }
})

test_that("an alpha below the smallest permutation p-value warns once, naming both", {
    points <- scattered(60, 3)
    cases <- list(list(0.001, 99, TRUE), list(0.01, 99, FALSE), list(0.05, 9, TRUE), list(0.001, 0, FALSE),
                  list(0.0009, 999, TRUE))
    for (case in cases) {
        for (statistic in c("moran", "g")) {
            label <- sprintf("%s, alpha = %g, nsim = %d", statistic, case[[1]], case[[2]])
            caught <- list()
            withCallingHandlers(local_of(statistic)(points$x, points$W, case[[2]], alpha = case[[1]]),
                                warning = function(w) {
                                    caught[[length(caught) + 1L]] <<- w
                                    invokeRestart("muffleWarning")
                                })
            expect_length(caught, if (case[[3]]) 1L else 0L)
            if (case[[3]]) {
                expect_s3_class(caught[[1]], "quorvex_warning_argument")
                expect_identical(conditionMessage(caught[[1]]), sprintf(paste(
                    "'alpha' = %g is below 1 / (nsim + 1) = %g, the smallest p-value of nsim = %d permutations:",
                    "no point can be significant"), case[[1]], 1 / (case[[2]] + 1), case[[2]]), label = label)
            }
        }
    }
})

# W* of Gi*: W without its diagonal, each point among its neighbours with
# share `star` of its row (that of its nearest neighbour for TRUE), as
# spdep's weights list with the points themselves included.
star_weights <- function(W, star) {
    diag(W) <- 0
    r <- rowSums(W)
    a <- if (isTRUE(star)) apply(W, 1, max) / (r + apply(W, 1, max)) else rep(star, nrow(W))
    a[r == 0] <- 0
    V <- W / ifelse(r > 0, r, 1) * (1 - a)
    diag(V) <- a
    list(W = V, share = a)
}

test_that("local_g(star = ) is spdep's localG() on W with the points themselves, its permutations conditional", {
    skip_unless_spdep()
    boston <- boston_tracts()
    quakes <- quakes_case()
    cases <- list(
        list("Boston tracts, islands", boston$x, boston$W),
        list("the quakes, a sparse W", quakes$x, methods::as(quakes$W, "CsparseMatrix")),
        list("weighted, asymmetric, a diagonal replaced", odd_x, odd))
    for (case in cases) {
        dense <- as.matrix(case[[3]])
        linked <- rowSums(dense - diag(diag(dense))) > 0
        for (star in list(TRUE, 0.25)) {
            reference <- star_weights(dense, star)
            lw <- to_listw(reference$W)
            attr(lw$neighbours, "self.included") <- TRUE
            for (alternative in c("two.sided", "greater")) {
                label <- sprintf("%s, star = %s, %s", case[[1]], star, alternative)
                theirs <- spdep::localG(case[[2]], lw, zero.policy = TRUE, return_internals = TRUE,
                                        alternative = alternative)
                expect_true(attr(theirs, "gstari"), label = label)
                ours <- local_g(case[[2]], case[[3]], alternative = alternative, star = star)
                expect_identical(names(ours)[1:5], c("G*i", "E.G*i", "Var.G*i", "Z.G*i",
                                                     colnames(attr(theirs, "internals"))[5]), label = label)
                expect_equal(as.matrix(ours[linked, 1:5]), attr(theirs, "internals")[linked, ], tolerance = 1e-10,
                             ignore_attr = TRUE, label = label)
                expect_identical(as.character(ours$cluster), g_clusters(theirs, linked), label = label)
            }
            # The permutations keep the point's own value in its place.
            nsim <- 99
            replayed <- replayed_local(case[[2]], dense - diag(diag(dense)), nsim, 3, "gstar", reference$share)
            set.seed(3)
            ours <- local_g(case[[2]], case[[3]], nsim, star = star)
            label <- sprintf("%s, star = %s, permutations", case[[1]], star)
            expect_equal(ours[[9]], replayed[, "two.sided"], tolerance = 1e-12, label = label)
            expect_equal(ours[[10]], replayed[, "folded"], tolerance = 1e-12, label = label)
            expect_equal(ours[[6]], replayed[, "mean"], tolerance = 1e-10, label = label)
            expect_equal(ours[[7]], replayed[, "var"], tolerance = 1e-8, label = label)
        }
    }
    for (star in list(NA, 0, 1, 1.5, c(0.2, 0.3), "yes")) {
        err <- tryCatch(local_g(odd_x, odd, star = star), error = identity)
        expect_s3_class(err, "quorvex_error_argument")
        expect_identical(conditionMessage(err), "'star' must be TRUE, FALSE or a number between 0 and 1")
    }
})

test_that("local_moran(y = ) is spdep's localmoran_bv(), its moments those of every draw, its permutations y's", {
    skip_unless_spdep()
    set.seed(12)
    p <- matrix(runif(500), 250)
    # spdep's localmoran_bv() takes no points without neighbours.
    W <- rcpp_spatial_weights(p, 0.3)
    x <- p[, 1] + rnorm(250)
    y <- p[, 1] + p[, 2] + rnorm(250)
    cases <- list(list("random points", x, y, W),
                  list("random points, a sparse W", x, y, methods::as(W, "CsparseMatrix")),
                  list("weighted, asymmetric, self-neighbour", odd_x, c(1, 0, 4, 2, 2, -3), odd))
    for (case in cases) {
        lw <- to_listw(as.matrix(case[[4]]))
        ours <- local_moran(case[[2]], case[[4]], y = case[[3]])
        linked <- rowSums(as.matrix(case[[4]])) > 0
        # localmoran_bv() takes no points without neighbours: there, the
        # statistic that it computes.
        if (all(linked)) {
            theirs <- spdep::localmoran_bv(case[[2]], case[[3]], lw, nsim = 9)
            expect_identical(names(ours)[1:5], colnames(theirs)[1:5], label = case[[1]])
            theirs <- theirs[, "Ibvi"]
        } else {
            theirs <- suppressWarnings(spdep:::local_moran_bv_calc(as.vector(scale(case[[2]])),
                                                                   as.vector(scale(case[[3]])), lw))
        }
        expect_equal(ours$Ibvi[linked], unname(theirs)[linked], tolerance = 1e-10, label = case[[1]])
        lag <- spdep::lag.listw(lw, case[[3]], zero.policy = TRUE)
        quadrant <- ifelse(case[[2]] > mean(case[[2]]), ifelse(lag > mean(lag), "High-High", "High-Low"),
                           ifelse(lag > mean(lag), "Low-High", "Low-Low"))
        expect_identical(as.character(ours$cluster),
                         ifelse(!linked, "Isolated", ifelse(ours[[5]] <= 0.05, quadrant, "Not significant")),
                         label = case[[1]])
        reference <- replayed_local(case[[2]], as.matrix(case[[4]]), 39, 7, "bv", y = case[[3]])
        set.seed(7)
        permuted <- local_moran(case[[2]], case[[4]], 39, y = case[[3]])
        expect_equal(permuted[[9]], reference[, "two.sided"], tolerance = 1e-12, label = case[[1]])
        expect_equal(permuted[[6]], reference[, "mean"], tolerance = 1e-10, label = case[[1]])
        expect_equal(permuted[[7]], reference[, "var"], tolerance = 1e-8, label = case[[1]])
    }
    # The six points of odd: each point's neighbours take every ordered
    # draw of y's other values.
    a <- as.vector(scale(odd_x))
    b <- as.vector(scale(cases[[3]][[3]]))
    V <- odd / rowSums(odd)
    ours <- local_moran(odd_x, odd, y = cases[[3]][[3]])
    for (i in c(1:4, 6)) {
        neighbours <- which(odd[i, ] != 0)
        drawn <- as.matrix(expand.grid(rep(list(setdiff(1:6, i)), length(neighbours))))
        drawn <- drawn[apply(drawn, 1, function(r) !anyDuplicated(r)), , drop = FALSE]
        values <- a[i] * drop(matrix(b[drawn], nrow(drawn)) %*% V[i, neighbours])
        expect_equal(ours$E.Ibvi[i], mean(values), tolerance = 1e-10, label = paste("point", i))
        expect_equal(ours$Var.Ibvi[i], mean(values^2) - mean(values)^2, tolerance = 1e-10, label = paste("point", i))
    }
    # Many variables: y one for all, or one for each.
    X <- cbind(u = x, v = x^2)
    expect_identical(local_moran(X, W, y = y)$v, local_moran(x^2, W, y = y))
    expect_identical(local_moran(X, W, y = cbind(y, -y))$v, local_moran(x^2, W, y = -y))
    expect_identical(local_moran(t(X), W, y = y, variables = "rows"), local_moran(X, W, y = y))
    cases <- list(list(list(X, W, y = cbind(y, y, y)), "'y' has 3 variables but 'x' has 2: give one for all or one for each"),
                  list(list(x, W, y = rep(1, 250)), "'y' is constant: bivariate local Moran's I is undefined"),
                  list(list(X, W, y = cbind(a = y, b = 2)), "'y' has constant columns: bivariate local Moran's I is undefined: b"),
                  list(list(x, W, y = y[-1]), "'y' has 249 values but 'W' has 250 rows"))
    for (case in cases) {
        err <- tryCatch({ do.call(local_moran, case[[1]]); NULL }, error = function(e) e)
        expect_s3_class(err, "quorvex_error_x")
        expect_identical(conditionMessage(err), case[[2]])
    }
})

test_that("under spatial randomness Gi* and the bivariate I give about 5 % of p-values at most 0.05", {
    skip_if(under_valgrind(), "permutation tests of 2000 points")
    set.seed(22)
    p <- matrix(runif(4000), 2000)
    W <- rcpp_spatial_weights(p, 0.055)
    shares <- vapply(1:3, function(r) {
        x <- rnorm(2000)
        c(star = mean(local_g(x, W, 199, star = TRUE)[[9]] <= 0.05),
          share = mean(local_g(x, W, 199, star = 0.5)[[9]] <= 0.05),
          bivariate = mean(local_moran(x, W, 199, y = rexp(2000))[[9]] <= 0.05))
    }, numeric(3))
    expect_true(all(abs(rowMeans(shares) - 0.05) < 0.015), label = paste(rowMeans(shares), collapse = ", "))
})
