# The statistics of several samples at once: with `group`, the local tests
# centre, scale and permute each group's points as if the group were
# tested alone, the global tests pool the groups on request, and a W that
# links two groups, or a point without a group, is refused.

skip_on_memcheck()

# Three sections of 40 cells over the same range of coordinates, their
# points interleaved, and two variables: one at a different level in each
# section, one with a trend.
samples <- local({
    set.seed(21)
    xy <- matrix(runif(240, 0, 10), ncol = 2)
    section <- factor(rep(c("b", "a", "c"), each = 40), levels = c("b", "a", "c"))
    order <- sample(120)
    xy <- xy[order, ]
    section <- section[order]
    x <- cbind(level = rnorm(120) + 3 * as.integer(section), trend = xy[, 1] + rnorm(120))
    list(xy = xy, section = section, x = x, W = spatial_weights(xy, 2, sparse = TRUE, group = section))
})

# The local statistics, each as a function of x, W and the other arguments.
local_cases <- list(
    "local Moran's I" = function(x, W, ...) local_moran(x, W, ...),
    "Getis-Ord's Gi" = function(x, W, ...) local_g(x, W, ...),
    "Getis-Ord's Gi*" = function(x, W, ...) local_g(x, W, star = TRUE, ...),
    "local Geary's c" = function(x, W, ...) local_geary(x, W, ...),
    "bivariate local Moran's I" = function(x, W, ...) local_moran(x, W, y = x[, 2:1], ...),
    # Two binary variables of the trend, under the variables' names, each
    # with 1s and 0s in every section.
    "local join counts" = function(x, W, ...) {
        local_join_counts(1 * cbind(level = x[, 2] > 5, trend = x[, 2] > 3), W, ...)
    })

test_that("the local tests of groups are those of each group alone, permutations included", {
    section <- samples$section
    x <- samples$x
    W <- samples$W
    by_group <- split(seq_len(120), section)
    for (name in names(local_cases)) {
        test <- local_cases[[name]]
        for (nsim in c(0, 99)) {
            # One seed before the loop over the groups, in the order of their
            # levels: the draws of each group are then those of the group
            # alone.
            set.seed(8)
            got <- test(x, W, nsim = nsim, group = section)
            set.seed(8)
            loop <- lapply(by_group, function(m) test(x[m, ], W[m, m], nsim = nsim))
            for (v in colnames(x)) {
                byhand <- do.call(rbind, lapply(loop, `[[`, v))
                mine <- got[[v]][unlist(by_group), ]
                rownames(byhand) <- rownames(mine) <- NULL
                expect_equal(mine, byhand, label = sprintf("%s of %s, nsim = %d", name, v, nsim))
            }
        }
    }
})

test_that("permutations never leave the point's group", {
    # A section whose values spread a thousand times wider than the
    # others': a neighbour drawn from it would make the simulated lags of
    # the other sections' points vary far more than their own values can.
    section <- samples$section
    x <- samples$x[, 2]
    wide <- section == "c"
    x[wide] <- 1000 * x[wide]
    set.seed(9)
    got <- local_moran(x, samples$W, nsim = 199, group = section)
    for (g in c("a", "b")) {
        m <- section == g
        z <- x[m] - mean(x[m])
        orientation <- z / mean(z^2)
        # The simulated lag is a weighted mean of drawn values of z.
        bound <- orientation^2 * max(z^2)
        expect_true(all(got[m, "Var.Ii Sim"] <= bound * (1 + 1e-9), na.rm = TRUE), label = g)
    }
    # Without groups the draws do mix the sections.
    set.seed(9)
    mixed <- local_moran(x, samples$W, nsim = 199)
    m <- section == "a"
    z <- x[m] - mean(x)
    expect_false(all(mixed[m, "Var.Ii Sim"] <= (z / mean((x - mean(x))^2))^2 * max(z^2)))
})

test_that("a section of one point is an island of the local tests, and the others are tested as before", {
    xy <- rbind(samples$xy, c(5, 5))
    section <- factor(c(as.character(samples$section), "lone"), levels = c(levels(samples$section), "lone"))
    W <- spatial_weights(xy, 2, sparse = TRUE, group = section)
    x <- rbind(samples$x, c(100, 100))
    set.seed(4)
    got <- local_moran(x[, 1], W, nsim = 49, group = section)
    expect_identical(as.character(got$cluster[121]), "Isolated")
    set.seed(4)
    without <- local_moran(samples$x[, 1], samples$W, nsim = 49, group = samples$section)
    expect_equal(got[-121, ], without)
})

test_that("pooled = TRUE centres within groups: a level that differs between sections is no pattern", {
    # Two sections over the same ground, a variable without pattern that is
    # 1.5 times higher in the second: centred over all cells, neighbours
    # (all of one section) look alike.
    set.seed(3)
    base <- matrix(runif(300, 0, 10), ncol = 2)
    xy <- rbind(base, base + runif(300, -0.2, 0.2))
    section <- rep(c("s1", "s2"), each = 150)
    W <- spatial_weights(xy, 1.2, sparse = TRUE, group = section)
    x <- runif(300, 5, 15) * ifelse(section == "s2", 1.5, 1)
    expect_lt(moran_test(x, W)$p.value, 1e-10)
    for (test in list(moran_test, geary_test)) {
        got <- test(x, W, group = section, pooled = TRUE, p.adjust = "holm")
        expect_identical(got$group, c("s1", "s2", NA))
        expect_true(all(got$p.value > 0.1))
        # The pooled row is the test on the whole W of the values less their
        # section's mean, and the p-values are adjusted with it.
        within <- x - ave(x, section)
        alone <- test(within, W)
        expect_equal(c(got[3, 2], got$expectation[3], got$variance[3]), unname(alone$estimate))
        expect_equal(got$p.adjusted, p.adjust(got$p.value, "holm"))
        # Many variables, by rows: a pooled row each.
        two <- rbind(x = x, y = rev(x))
        by_rows <- test(two, W, group = section, pooled = TRUE, variables = "rows")
        expect_identical(by_rows$group, c("s1", "s1", "s2", "s2", NA, NA))
        expect_equal(by_rows$p.value[5], got$p.value[3])
    }
    expect_error(moran_test(x, W, pooled = TRUE), "^'pooled' = TRUE tests the groups together: it needs 'group'$",
                 class = "quorvex_error_argument")
    expect_error(geary_test(x, W, group = section, pooled = NA), "^'pooled' must be TRUE or FALSE$",
                 class = "quorvex_error_argument")
})

test_that("the local tests refuse a W that links groups and a point without a group", {
    section <- samples$section
    named <- `rownames<-`(samples$xy, sprintf("cell%03d", 1:120))
    mixed <- spatial_weights(named, 2, sparse = TRUE)
    missing <- replace(section, c(7, 30), NA)
    for (name in names(local_cases)) {
        test <- local_cases[[name]]
        expect_error(test(samples$x, mixed, nsim = 9, group = section),
                     "^'W' links points of different groups, cell[0-9]+ \\(group [abc]\\) and cell[0-9]+ \\(group [abc]\\)",
                     class = "quorvex_error_W", label = name)
        expect_error(test(samples$x, samples$W, group = missing), "^'group' is NA for 2 of the 120 points \\(the points 7, 30\\)",
                     class = "quorvex_error_points", label = name)
        expect_error(test(samples$x, samples$W, group = section[-1]), "^'group' must have a value per point",
                     class = "quorvex_error_argument", label = name)
    }
})

test_that("moran_mc(), general_g_test() and bivariate_moran() of groups: the rows of each group alone", {
    section <- samples$section
    x <- abs(samples$x)
    W <- samples$W
    by_group <- split(seq_len(120), section)
    # Each test as the user calls it on a group, and its result as rows.
    cases <- list(
        list(name = "moran_mc", run = function(x, W, ...) moran_mc(x, W, nsim = 49, ...)),
        list(name = "moran_mc of a vector", run = function(x, W, ...) moran_mc(x[, 2], W, nsim = 49, ...),
             rows = function(r) data.frame(I = unname(r$statistic), rank = unname(r$parameter), p.value = r$p.value)),
        list(name = "general_g_test", run = function(x, W, ...) general_g_test(x, W, ...)),
        list(name = "general_g_test of a vector", run = function(x, W, ...) general_g_test(x[, 1], W, ...),
             rows = function(r) data.frame(G = r$estimate[[1]], expectation = r$estimate[[2]],
                                           variance = r$estimate[[3]], statistic = unname(r$statistic),
                                           p.value = r$p.value)),
        list(name = "bivariate_moran with permutations",
             run = function(x, W, ...) bivariate_moran(x, W, nsim = 19, pairs = cbind(c("level", "trend"), "trend"), ...)),
        list(name = "bivariate_moran", run = function(x, W, ...) bivariate_moran(x, W, y = x[, 2:1], ...),
             rows = function(r) data.frame(x = rep(rownames(r$I), 2), y = rep(colnames(r$I), each = 2),
                                           I = as.vector(r$I), L = as.vector(r$L))))
    for (case in cases) {
        set.seed(6)
        got <- case$run(x, W, group = section)
        set.seed(6)
        loop <- do.call(rbind, lapply(names(by_group), function(g) {
            m <- by_group[[g]]
            r <- case$run(x[m, ], W[m, m])
            cbind(group = g, if (is.null(case$rows)) r else case$rows(r))
        }))
        rownames(loop) <- NULL
        expect_equal(got, loop, label = case$name)
    }
    # moran_mc() adjusts its p-values over all the groups' rows.
    set.seed(6)
    adjusted <- moran_mc(x, W, nsim = 49, group = section, p.adjust = "BH")
    expect_equal(adjusted$p.adjusted, p.adjust(adjusted$p.value, "BH"))
    expect_error(bivariate_moran(x, W, y = x[-1, ], group = section), "^'y' has 119 rows but 'W' has 120 rows",
                 class = "quorvex_error_x")
    named <- spatial_weights(`rownames<-`(samples$xy, sprintf("p%d", 1:120)), 2, sparse = TRUE)
    expect_error(moran_mc(x, named, nsim = 9, group = section), "^'W' links points of different groups, p[0-9]+",
                 class = "quorvex_error_W")
    expect_error(general_g_test(x, W, group = replace(section, 3, NA)), "\\(the point 3\\)",
                 class = "quorvex_error_points")
})

test_that("correlogram(group = ) gives a curve per group, each that of the group alone", {
    section <- samples$section
    frame <- data.frame(a = samples$xy[, 1], b = samples$xy[, 2], section = section)
    got <- correlogram(samples$x, frame, c(1, 2, 3), group = "section")
    expect_identical(names(got)[1:4], c("group", "variable", "threshold", "links"))
    for (g in levels(section)) {
        m <- section == g
        alone <- correlogram(samples$x[m, ], samples$xy[m, ], c(1, 2, 3), p.adjust = "none")
        mine <- got[got$group == g, names(alone)]
        mine$p.adjusted <- NULL
        alone$p.adjusted <- NULL
        rownames(mine) <- NULL
        expect_equal(as.data.frame(mine), as.data.frame(alone), label = g, ignore_attr = TRUE)
    }
    expect_equal(got$p.adjusted, p.adjust(got$p.value, "holm"))
    # A threshold at which a group has too few points with neighbours has NA
    # rows, for all groups.
    expect_warning(few <- correlogram(samples$x, samples$xy, c(0.2, 2), group = section),
                   "^fewer than 4 points of a group have neighbours at the thresholds 0.2", class = "quorvex_warning_neighbours")
    expect_true(all(is.na(few$I[few$threshold == 0.2])))
})
