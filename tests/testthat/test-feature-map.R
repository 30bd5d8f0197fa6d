# The map of variables over the points: the values and coordinates it
# returns, a panel per variable and group, the colours of the scale and the
# order of drawing, the ggplot2 version's facets, and the errors.

skip_on_memcheck()

# Draws into a throwaway PNG device; the value, the number of panels
# (plots begun) it drew and the size of each one's plot region (inches).
drawn_panels <- function(expr) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 800, height = 600)
    panels <- 0L
    sizes <- list()
    setHook("plot.new", function() {
        panels <<- panels + 1L
        sizes[[panels]] <<- graphics::par("pin")
    })
    on.exit({
        setHook("plot.new", NULL, "replace")
        grDevices::dev.off()
        unlink(file)
    })
    value <- expr
    list(value = value, panels = panels, sizes = do.call(rbind, sizes))
}

map_points <- function() {
    set.seed(4)
    cbind(x = runif(60), y = runif(60))
}

test_that("a map holds each variable's values at its points, a panel per variable and group", {
    p <- map_points()
    X <- cbind(a = p[, 1], b = -p[, 2], c = 1)
    section <- rep(c("s1", "s2"), each = 30)
    cases <- list(
        list(x = X[, "a"], args = list(), panels = 1L, variables = "x"),
        list(x = X, args = list(), panels = 3L, variables = c("a", "b", "c")),
        list(x = t(X), args = list(variables = "rows"), panels = 3L, variables = c("a", "b", "c")),
        list(x = Matrix::Matrix(t(X), sparse = TRUE), args = list(variables = "rows"), panels = 3L,
             variables = c("a", "b", "c")),
        list(x = as.data.frame(X[, 1:2]), args = list(group = section), panels = 4L, variables = c("a", "b")),
        list(x = X[, "a"], args = list(group = section), panels = 2L, variables = "x")
    )
    for (case in cases) {
        d <- drawn_panels(do.call(feature_map, c(list(case$x, p), case$args)))
        m <- d$value
        expect_s3_class(m, "quorvex_feature_map")
        expect_identical(d$panels, case$panels)
        count <- length(case$variables)
        expect_identical(levels(m$variable), case$variables)
        expect_equal(m$value, as.vector(X[, seq_len(count)]))
        expect_equal(cbind(m$x, m$y), unname(p[rep(1:60, count), ]))
        if (!is.null(case$args$group)) expect_identical(as.character(m$group), rep(section, count))
    }
    # A column of a data frame of points names the groups.
    frame <- data.frame(p, section = section)
    m <- drawn_panels(feature_map(X[, "a"], frame, group = "section"))$value
    expect_identical(m$group, factor(section))
    expect_identical(levels(m$variable), "X[, \"a\"]")
})

test_that("panels lie variables by groups, or as near to a square as they fit", {
    cases <- rbind(c(1, 1, 1, 1), c(3, 1, 2, 2), c(1, 5, 2, 3), c(4, 2, 4, 2), c(2, 36, 2, 36), c(16, 1, 4, 4))
    for (k in seq_len(nrow(cases))) {
        expect_identical(quorvex:::panel_layout(cases[k, 1], cases[k, 2]), cases[k, 3:4], label = k)
    }
})

test_that("every panel's map is of one size, whatever the width of a variable's legend", {
    xy <- map_points()
    section <- rep(c("a", "b", "c", "d"), each = 15)
    # Keys of different widths for the two variables; one variable's four
    # groups wrap onto two rows, so the wide last column holds a map without
    # a legend too.
    values <- rbind(wide = xy[, 1] * 123456, narrow = xy[, 2])
    for (rows in list(1:2, 1L)) {
        drawn <- drawn_panels(feature_map(values[rows, , drop = FALSE], xy, group = section, variables = "rows"))
        expect_equal(drawn$sizes, drawn$sizes[rep(1L, drawn$panels), ], tolerance = 1e-6,
                     label = paste(length(rows), "variables"))
    }
})

test_that("the scale runs from the least value to the most in viridis, and the highest are drawn last", {
    palette <- grDevices::hcl.colors(256, "viridis")
    colours <- quorvex:::scale_colours(c(0, 5, 10, NA), 0, 10)
    expect_identical(colours, c(palette[1], palette[128], palette[256], NA))
    expect_identical(quorvex:::scale_colours(c(3, 3), 3, 3), palette[c(128, 128)])
    value <- c(5, NA, 1, 9, 3)
    expect_identical(quorvex:::draw_order(value, "value"), c(2L, 3L, 5L, 1L, 4L))
    # An even mix, not by value nor as given, the same every time.
    mixed <- quorvex:::draw_order(1:100, "random")
    expect_setequal(mixed, 1:100)
    expect_identical(mixed, quorvex:::draw_order(1:100, "random"))
    expect_gt(abs(cor(mixed, 1:100) - 1), 0.5)
})

test_that("the ggplot2 version facets by variable and group and keeps the points", {
    skip_if_not_installed("ggplot2")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "ggplot2's own code is slow under valgrind")
    p <- map_points()
    X <- cbind(a = p[, 1], b = 10 * p[, 2])
    section <- rep(c("s1", "s2"), each = 30)
    cases <- list(list(X[, 1], NULL, "FacetNull"), list(X, NULL, "FacetWrap"), list(X[, 1], section, "FacetWrap"),
                  list(X, section, "FacetGrid"))
    for (case in cases) {
        g <- ggplot2::autoplot(feature_map(case[[1]], p, group = case[[2]], plot = FALSE))
        expect_s3_class(g$facet, case[[3]])
        built <- ggplot2::ggplot_build(g)$data[[1]]
        expect_identical(nrow(built), 60L * NCOL(case[[1]]))
    }
    # With several variables, each its share of its own range: b's values
    # are ten times a's, their shades the same.
    g <- ggplot2::autoplot(feature_map(cbind(a = p[, 2], b = 10 * p[, 2]), p, plot = FALSE))
    expect_equal(g$data$shade[1:60], g$data$shade[61:120])
    expect_equal(range(g$data$shade), c(0, 1))
})

test_that("the map of an omics object takes its coordinates, images and layer", {
    skip_if_not_installed("SeuratObject")
    cells <- sprintf("cell%02d", 1:20)
    counts <- Matrix::Matrix(matrix(rpois(60, 2), 3, dimnames = list(c("g1", "g2", "g3"), cells)), sparse = TRUE)
    obj <- SeuratObject::CreateSeuratObject(counts)
    grid <- data.frame(x = (0:19) %% 10, y = 0, cell = cells)
    obj[["one"]] <- SeuratObject::CreateFOV(SeuratObject::CreateCentroids(grid[1:10, ]), assay = "RNA", key = "one_")
    obj[["two"]] <- SeuratObject::CreateFOV(SeuratObject::CreateCentroids(grid[11:20, ]), assay = "RNA", key = "two_")
    d <- drawn_panels(feature_map(obj[c("g1", "g3"), ]))
    expect_identical(d$panels, 4L)
    expect_identical(levels(d$value$group), c("one", "two"))
    expect_equal(d$value$value, as.vector(t(as.matrix(SeuratObject::GetAssayData(obj, slot = "data")[c(1, 3), ]))))
    expect_equal(d$value$x[1:20], grid$x)
})

test_that("the map says what is wrong", {
    p <- map_points()
    cases <- list(
        list(quote(feature_map(1:60, p[-1, ])), "'x' has 60 values a variable but 'points' has 59 points", "points"),
        list(quote(feature_map(1:60)), "'points' must be given", "points"),
        list(quote(feature_map(matrix(1, 60, 17), p)), "'x' holds 17 variables; a map draws at most 16", "x"),
        list(quote(feature_map(letters[1:60 %% 26 + 1], p)), "'x' must be a numeric vector", "x"),
        list(quote(feature_map(1:60, p, order = "size")), "'order' must be one of \"value\" or \"random\"", "argument"),
        list(quote(feature_map(1:60, p, group = c(NA, rep("a", 59)))), "'group' is NA for 1 of the 60 points", "points")
    )
    for (case in cases) {
        err <- expect_error(drawn_panels(eval(case[[1L]])), class = paste0("quorvex_error_", case[[3L]]))
        expect_true(grepl(case[[2L]], conditionMessage(err), fixed = TRUE), label = case[[2L]])
    }
})
