# Weights of several samples at once: spatial_weights(group = ) links no two
# points of different groups, and each group's block of W is the W of that
# group's points alone, for every kind of input, dense and sparse;
# weights_summary(group = ) counts the points, links and islands of each
# group.

# Two tissue sections imaged in the same range of coordinates (the second
# the first, moved by less than the threshold), their points interleaved,
# and a section of one point among them: the ungrouped W links the
# sections, the grouped one must not.
sections <- local({
    set.seed(11)
    first <- matrix(runif(80, 0, 10), ncol = 2)
    second <- first + runif(80, -0.3, 0.3)
    order <- sample(81)
    xy <- rbind(first, second, c(5, 5))[order, ]
    section <- factor(c(rep("s1", 40), rep("s2", 40), "s3")[order], levels = c("s2", "s3", "s1"))
    list(xy = xy, section = section, ids = sprintf("cell%02d", seq_len(81)))
})

# Each input kind: the points with their group (`group`, a vector or a
# column's name), the group of each point, the points of a group alone
# (indices `m`) as the user would give them, the threshold and the names W
# must have.
group_cases <- function() {
    xy <- sections$xy
    section <- sections$section
    ids <- sections$ids
    frame <- data.frame(x = xy[, 1], y = xy[, 2], section = section)
    named <- `rownames<-`(xy, ids)
    alone_frame <- function(m) `rownames<-`(frame[m, c("x", "y")], NULL)
    cases <- list(
        list(name = "matrix", x = xy, group = section, alone = function(m) xy[m, , drop = FALSE], threshold = 1.5,
             ids = NULL),
        list(name = "matrix, groups as strings", x = xy, group = as.character(section),
             alone = function(m) xy[m, , drop = FALSE], threshold = 1.5, ids = NULL),
        list(name = "named matrix, groups as integers", x = named, group = as.integer(section),
             alone = function(m) named[m, , drop = FALSE], threshold = 1.5, ids = ids),
        list(name = "data frame, a column as the group", x = frame, group = "section", alone = alone_frame,
             threshold = 1.5, ids = NULL),
        list(name = "data frame with row names, a column as the group", x = `rownames<-`(frame, ids),
             group = "section", alone = function(m) `rownames<-`(frame[m, c("x", "y")], ids[m]),
             threshold = 1.5, ids = ids))
    if (requireNamespace("sf", quietly = TRUE)) {
        plane <- sf::st_as_sf(data.frame(x = xy[, 1] * 1000, y = xy[, 2] * 1000, section = section),
                              coords = 1:2, crs = 32631)
        sphere <- sf::st_as_sf(data.frame(lon = 10 + xy[, 1] / 100, lat = 50 + xy[, 2] / 100, section = section),
                               coords = 1:2, crs = 4326)
        unnamed <- function(layer) function(m) `row.names<-`(layer[m, ], NULL)
        cases <- c(cases, list(
            list(name = "sf plane, a column as the group", x = plane, group = "section", alone = unnamed(plane),
                 threshold = units::set_units(1.5, km), ids = NULL),
            list(name = "sf longitude and latitude", x = sphere, group = section, alone = unnamed(sphere),
                 threshold = units::set_units(1.5, km), ids = NULL)))
    }
    cases
}

# Whether W links any two points of different groups.
links_across <- function(W, group) {
    links <- Matrix::which(W != 0, arr.ind = TRUE)
    any(group[links[, 1]] != group[links[, 2]])
}

test_that("each group's block is the W of its points alone, with no link across groups", {
    old <- options(quorvex.call_points = 8L)
    on.exit(options(old))
    section <- sections$section
    for (case in group_cases()) {
        for (sparse in c(FALSE, TRUE)) {
            label <- sprintf("%s, sparse = %s", case$name, sparse)
            W <- spatial_weights(case$x, case$threshold, sparse = sparse, group = case$group)
            if (sparse) expect_s4_class(W, "dgCMatrix") else expect_true(is.matrix(W))
            expect_identical(dim(W), c(81L, 81L), label = label)
            expect_identical(rownames(W), case$ids, label = label)
            expect_identical(colnames(W), case$ids, label = label)
            for (m in split(seq_len(81), section)) {
                expect_identical(W[m, m, drop = FALSE], spatial_weights(case$alone(m), case$threshold, sparse = sparse),
                                 label = sprintf("%s, block of %d points", label, length(m)))
            }
            expect_false(links_across(W, section), label = label)
            column <- is.character(case$group) && length(case$group) == 1L
            ungrouped <- if (column) case$x[setdiff(names(case$x), case$group)] else case$x
            expect_true(links_across(spatial_weights(ungrouped, case$threshold, sparse = sparse), section),
                        label = label)
            # The section of one point lies among the others' points but is
            # an island.
            expect_true(all(W[section == "s3", ] == 0), label = label)
        }
    }
})

test_that("a single group gives the ungrouped W, and dense and sparse agree", {
    xy <- sections$xy
    for (sparse in c(FALSE, TRUE)) {
        expect_identical(spatial_weights(xy, 1.5, sparse = sparse, group = rep("all", 81)),
                         spatial_weights(xy, 1.5, sparse = sparse))
    }
    named <- `rownames<-`(xy, sections$ids)
    expect_identical(as.matrix(spatial_weights(named, 1.5, sparse = TRUE, group = sections$section)),
                     spatial_weights(named, 1.5, group = sections$section))
    # coords chooses the coordinates and a column gives the groups.
    frame <- data.frame(section = sections$section, label = "cell", x = xy[, 1], y = xy[, 2])
    expect_identical(spatial_weights(frame, 1.5, coords = c("x", "y"), group = "section"),
                     spatial_weights(xy, 1.5, group = sections$section))
})

test_that("the warnings are those of all the points, once", {
    xy <- sections$xy
    xy[c(3, 50), 1] <- NA
    caught <- list()
    W <- withCallingHandlers(spatial_weights(xy, 1.5, sparse = TRUE, group = sections$section),
                             warning = function(w) {
                                 caught[[length(caught) + 1L]] <<- w
                                 invokeRestart("muffleWarning")
                             })
    expect_length(caught, 1L)
    expect_s3_class(caught[[1]], "quorvex_warning_neighbours")
    expect_match(conditionMessage(caught[[1]]), "^2 of the 81 points have a missing")
    expect_true(all(W[c(3, 50), ] == 0) && all(W[, c(3, 50)] == 0))
    for (sparse in c(FALSE, TRUE)) {
        expect_warning(spatial_weights(sections$xy, 0, sparse = sparse, group = sections$section),
                       "^no point has a neighbour", class = "quorvex_warning_neighbours")
    }
})

test_that("a bad group is an error that says which points or why", {
    xy <- sections$xy
    frame <- data.frame(x = xy[, 1], y = xy[, 2], section = sections$section)
    missing <- sections$section
    missing[c(4, 9)] <- NA
    expect_error(spatial_weights(xy, 1.5, group = missing),
                 "^'group' is NA for 2 of the 81 points \\(the points 4, 9\\)", class = "quorvex_error_points")
    expect_error(spatial_weights(`rownames<-`(xy, sections$ids), 1.5, sparse = TRUE, group = missing),
                 "the points cell04, cell09", class = "quorvex_error_points")
    cases <- list(
        list(sections$section[-1], "^'group' must have a value per point: it has 80 values for the 81 points of 'x'$"),
        list(rep(TRUE, 81), "^'group' must be a factor, a character or an integer vector.*it is of class \"logical\"$"),
        list(seq(0.5, by = 1, length.out = 81), "^'group' must be a factor, a character or an integer vector"),
        list(as.list(sections$section), "it is of class \"list\"$"))
    for (case in cases) {
        expect_error(spatial_weights(xy, 1.5, group = case[[1]]), case[[2]], class = "quorvex_error_argument")
    }
    expect_error(spatial_weights(frame, 1.5, group = "sample"),
                 "^'group' must be a value per point or the name of a column of 'x'; it names none of its columns, x, y, section$",
                 class = "quorvex_error_argument")
    expect_error(spatial_weights(frame, 1.5, coords = c("x", "section"), group = "section"),
                 "^'group' names the column section of 'x', which 'coords' takes as a coordinate$",
                 class = "quorvex_error_argument")
})

# The summary of each group by hand, from the dense matrix of links.
plain_by_group <- function(W, group) {
    A <- as.matrix(W) != 0
    diag(A) <- FALSE
    group <- factor(group)
    same <- outer(group, group, "==")
    k <- rowSums(A)
    list(by_group = data.frame(group = levels(group), points = as.vector(table(group)),
                               links = vapply(levels(group), function(g) sum(A[group == g, group == g]), 0,
                                              USE.NAMES = FALSE),
                               islands = vapply(levels(group), function(g) sum(k[group == g] == 0), 0L,
                                                USE.NAMES = FALSE)),
         links_across = sum(A & !same))
}

test_that("weights_summary(group = ) counts the points, links and islands of each group", {
    section <- sections$section
    grouped <- spatial_weights(sections$xy, 1.5, group = section)
    mixed <- spatial_weights(sections$xy, 1.5)
    # A W with a point that is its own neighbour, whose entry is no link.
    own <- grouped
    own[5, 5] <- 1
    old <- options(quorvex.group_entries = 7)
    on.exit(options(old))
    for (W in list(grouped, mixed, own)) {
        ref <- plain_by_group(W, section)
        ref$by_group <- ref$by_group[match(levels(section), ref$by_group$group), ]
        rownames(ref$by_group) <- NULL
        for (form in list(W, Matrix::Matrix(W, sparse = TRUE))) {
            s <- weights_summary(form, group = section)
            expect_equal(s$by_group, ref$by_group)
            expect_equal(s$links_across, ref$links_across)
            expect_equal(sum(s$by_group$links) + s$links_across, s$links)
        }
    }
    s <- weights_summary(grouped, group = section)
    expect_identical(s$by_group$group, c("s2", "s3", "s1"))
    expect_identical(s$by_group$islands[2], 1L)
    expect_identical(s$links_across, 0)
    out <- capture.output(print(s))
    expect_match(out, "^By the 3 given groups \\(points, links, islands\\):$", all = FALSE)
    expect_match(out, "^  s3: 1, 0, 1$", all = FALSE)
    expect_false(any(grepl("different given groups", out)))
    expect_match(capture.output(print(weights_summary(mixed, group = section))),
                 "^[0-9,]+ links join points of different given groups$", all = FALSE)
    expect_null(weights_summary(grouped)$by_group)
    expect_error(weights_summary(grouped, group = section[-1]),
                 "^'group' must have a value per point: it has 80 values for the 81 points of 'W'$",
                 class = "quorvex_error_argument")
    expect_error(weights_summary(grouped, group = TRUE),
                 "^'group' must be a factor, a character or an integer vector with a value per point; it is",
                 class = "quorvex_error_argument")
    expect_error(weights_summary(grouped, group = replace(section, 2, NA)), "\\(the point 2\\)",
                 class = "quorvex_error_points")
})

test_that("moran_test() and geary_test() with groups: each group's rows are the test of its block alone", {
    section <- sections$section
    set.seed(12)
    values <- cbind(trend = sections$xy[, 1] + rnorm(81), noise = rnorm(81))
    W <- spatial_weights(sections$xy, 1.5, group = section)
    # The section of one point has no test of its own; the others do.
    kept <- section != "s3"
    keep <- droplevels(section[kept])
    Wk <- W[kept, kept]
    Sk <- spatial_weights(sections$xy[kept, ], 1.5, sparse = TRUE, group = keep)
    tests <- list(moran = list(moran_test, "I"), geary = list(geary_test, "C"))
    for (name in names(tests)) {
        test <- tests[[name]][[1]]
        statistic <- tests[[name]][[2]]
        for (form in list(Wk, Sk)) {
            # A vector: a row a group, as the htest of its block.
            got <- test(values[kept, 1], form, group = keep, p.adjust = "BH")
            expect_identical(names(got), c("group", statistic, "expectation", "variance", "statistic", "p.value",
                                           "p.adjusted"))
            expect_identical(got$group, levels(keep))
            for (g in levels(keep)) {
                m <- keep == g
                alone <- test(values[kept, 1][m], form[m, m])
                row <- got[got$group == g, ]
                expect_identical(c(row[[statistic]], row$expectation, row$variance), unname(alone$estimate))
                expect_identical(row$statistic, unname(alone$statistic))
                expect_identical(row$p.value, alone$p.value)
            }
            expect_identical(got$p.adjusted, p.adjust(got$p.value, "BH"))
            # Many variables, by columns and by rows: the rows of the loop.
            for (rows in c(FALSE, TRUE)) {
                x <- if (rows) t(values[kept, ]) else values[kept, ]
                variables <- if (rows) "rows" else "columns"
                got <- test(x, form, group = keep, variables = variables, p.adjust = "holm")
                loop <- do.call(rbind, lapply(levels(keep), function(g) {
                    m <- keep == g
                    part <- if (rows) x[, m] else x[m, ]
                    cbind(group = g, test(part, form[m, m], variables = variables))
                }))
                loop$p.adjusted <- p.adjust(loop$p.value, "holm")
                expect_identical(got, loop, label = sprintf("%s, variables = %s", name, variables))
            }
        }
        # A W that links two groups is refused, naming a pair of points.
        mixed <- spatial_weights(`rownames<-`(sections$xy, sections$ids)[kept, ], 1.5)
        expect_error(test(values[kept, 1], mixed, group = keep),
                     "^'W' links points of different groups, cell[0-9]+ \\(group s[12]\\) and cell[0-9]+ \\(group s[12]\\)",
                     class = "quorvex_error_W")
        expect_error(test(values[kept, 1], Wk, group = keep[-1]), "^'group' must have a value per point",
                     class = "quorvex_error_argument")
        # The section of one point cannot be tested, and the error says so.
        expect_error(test(values[, 1], W, group = section), "^in group s3: 'x' is constant",
                     class = "quorvex_error_x")
    }
})
