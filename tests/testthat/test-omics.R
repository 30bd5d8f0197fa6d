# Omics objects taken as they are: W of a Seurat object's cells from its
# images (one group each), of a SingleCellExperiment's from its colData or
# reduced dimension "spatial", and the tests on their layers, genes in
# rows. The objects are built small here; each test skips where their
# package is missing.

skip_on_memcheck()

# Genes by cells, Poisson counts, the cells named.
omics_counts <- function(cells, genes = 12) {
    set.seed(5)
    Matrix::Matrix(matrix(rpois(genes * length(cells), 3), genes), sparse = TRUE,
                   dimnames = list(sprintf("gene%02d", seq_len(genes)), cells))
}

# Two fields of view on the same grid of coordinates (so that without
# groups their cells would be neighbours at distance zero or 60), listed in
# another order than the object's cells; the last two cells on no image.
two_fields <- function() {
    cells <- sprintf("cell%02d", 1:42)
    grid <- data.frame(x = 60 * ((0:19) %% 5), y = 60 * ((0:19) %/% 5))
    obj <- SeuratObject::CreateSeuratObject(omics_counts(cells), assay = "Xenium")
    obj <- SeuratObject::SetAssayData(obj, slot = "data", new.data = log1p(omics_counts(cells)))
    set.seed(3)
    a <- cbind(grid, cell = cells[1:20])[sample(20), ]
    b <- cbind(grid, cell = cells[21:40])
    obj[["left"]] <- SeuratObject::CreateFOV(SeuratObject::CreateCentroids(a), assay = "Xenium", key = "left_")
    obj[["right"]] <- SeuratObject::CreateFOV(SeuratObject::CreateCentroids(b), assay = "Xenium", key = "right_")
    xy <- rbind(as.matrix(grid), as.matrix(grid), NA, NA)
    list(obj = obj, xy = `rownames<-`(xy, cells), image = c(rep(c("left", "right"), each = 20), "(no image)", "(no image)"))
}

test_that("W of a Seurat object: its cells in order, each image a group, the cells on none alone", {
    skip_if_not_installed("SeuratObject")
    f <- two_fields()
    expect_warning(W <- spatial_weights(f$obj, 100), "2 of the 42 points have a missing",
                   class = "quorvex_warning_neighbours")
    expect_s4_class(W, "dgCMatrix")
    expect_identical(dimnames(W), list(colnames(f$obj), colnames(f$obj)))
    expected <- suppressWarnings(spatial_weights(f$xy, 100, sparse = TRUE, group = f$image))
    expect_identical(W, expected)
    # Each image's block is its cells' W alone, and no link joins images.
    expect_identical(W[1:20, 1:20], spatial_weights(f$xy[1:20, ], 100, sparse = TRUE))
    expect_identical(sum(W[1:20, 21:42]) + sum(W[21:42, 1:20]), 0)
    # A column of meta.data names other groups; dense on request.
    f$obj$half <- rep(c("a", "b"), each = 21)
    D <- suppressWarnings(spatial_weights(f$obj, 100, sparse = FALSE, group = "half"))
    expect_identical(D, suppressWarnings(spatial_weights(f$xy, 100, group = rep(c("a", "b"), each = 21))))
    expect_error(spatial_weights(f$obj, 100, group = "sample"), "names none of .*orig.ident",
                 class = "quorvex_error_argument")
})

test_that("W of a Visium slice is in microns, from the pixels of the full-resolution image", {
    skip_if_not_installed("SeuratObject")
    skip_if_not_installed("Seurat")
    cells <- sprintf("spot%02d", 1:30)
    # Spots 100 microns apart on a hexagonal array, at 2 pixels a micron.
    row <- (1:30 - 1) %/% 6
    col <- 2 * ((1:30 - 1) %% 6) + row %% 2
    microns <- cbind(row * 50 * sqrt(3), col * 50)
    coordinates <- data.frame(tissue = 1L, row = row, col = col, imagerow = 2 * microns[, 1],
                              imagecol = 2 * microns[, 2], row.names = cells)
    image <- methods::new("VisiumV1", image = array(0, c(4, 4, 3)),
                          scale.factors = Seurat:::scalefactors(spot = 110, fiducial = 170, hires = 0.2, lowres = 0.05),
                          coordinates = coordinates, spot.radius = 0.02, assay = "Spatial", key = "slice1_")
    obj <- SeuratObject::CreateSeuratObject(omics_counts(cells), assay = "Spatial")
    obj[["slice1"]] <- image
    W <- spatial_weights(obj, 150)
    expect_equal(W, spatial_weights(`rownames<-`(microns, cells), 150, sparse = TRUE), tolerance = 1e-12)
    expect_identical(max(diff(W@p)), 6L)
})

test_that("the tests take a Seurat object's layer, genes in rows, and their results go back as feature metadata", {
    skip_if_not_installed("SeuratObject")
    f <- two_fields()
    obj <- f$obj[, 1:40]
    W <- spatial_weights(obj, 100)
    data <- SeuratObject::GetAssayData(obj, slot = "data")
    expect_identical(feature_layer(obj), data)
    expect_identical(feature_layer(obj, "Xenium", "counts"), SeuratObject::GetAssayData(obj, slot = "counts"))
    res <- moran_test(obj, W)
    expect_identical(res, moran_test(data, W, variables = "rows"))
    obj[["Xenium"]] <- SeuratObject::AddMetaData(obj[["Xenium"]], data.frame(I = res$I, row.names = res$variable))
    expect_identical(unname(obj[["Xenium"]][["I", drop = TRUE]]), res$I)
    expect_identical(local_moran(obj["gene03", ], W)[[1L]], local_moran(as.vector(data["gene03", ]), W))
    # The groups of W, tested apart, on the layer.
    grouped <- moran_test(feature_layer(obj), W, variables = "rows", group = rep(c("left", "right"), each = 20))
    expect_identical(grouped$I[grouped$group == "left"], moran_test(data[, 1:20], W[1:20, 1:20], variables = "rows")$I)
    # The object itself, cut by the groups: its layer, genes in rows.
    halves <- rep(c("left", "right"), each = 20)
    expect_identical(moran_test(obj, W, group = halves), grouped)
    expect_identical(geary_test(obj, W, group = halves, pooled = TRUE),
                     geary_test(data, W, variables = "rows", group = halves, pooled = TRUE))
    three <- obj[1:3, ]
    set.seed(4)
    mc <- moran_mc(three, W, nsim = 19, group = halves)
    set.seed(4)
    expect_identical(mc, moran_mc(data[1:3, ], W, nsim = 19, variables = "rows", group = halves))
    expect_identical(bivariate_moran(obj[1:3, ], W, group = halves),
                     bivariate_moran(data[1:3, ], W, variables = "rows", group = halves))
    expect_identical(general_g_test(obj[1:3, ], W, group = halves),
                     general_g_test(data[1:3, ], W, variables = "rows", group = halves))
})

test_that("the errors of an object's coordinates and layers", {
    skip_if_not_installed("SeuratObject")
    f <- two_fields()
    bare <- SeuratObject::CreateSeuratObject(omics_counts(colnames(f$obj)))
    cases <- list(
        list(quote(spatial_weights(bare, 100)), "holds no spatial image", "points"),
        list(quote(spatial_weights(f$obj, 100, coords = 1:2)), "'coords' chooses the columns", "argument"),
        list(quote(feature_layer(f$obj, assay = "RNA")), "one of the assays of 'x': Xenium", "x"),
        list(quote(feature_layer(f$obj, layer = "spliced")), "no layer \"spliced\"", "x"),
        list(quote(feature_layer(f$obj, layer = 2)), "'layer' must be the name of a layer", "x"),
        list(quote(feature_layer(f$xy)), "must be a Seurat object or a SingleCellExperiment", "x")
    )
    for (case in cases) {
        expect_error(eval(case[[1L]]), case[[2L]], class = paste0("quorvex_error_", case[[3L]]))
    }
    # A cell on two images.
    grid <- data.frame(x = 1:3, y = 0, cell = colnames(f$obj)[c(1, 2, 41)])
    f$obj[["extra"]] <- SeuratObject::CreateFOV(SeuratObject::CreateCentroids(grid), assay = "Xenium", key = "extra_")
    expect_error(spatial_weights(f$obj, 100), "cells cell01, cell02 of 'x' lie in more than one",
                 class = "quorvex_error_points")
})

test_that("W of a SingleCellExperiment from its colData or its reduced dimension \"spatial\"", {
    skip_if_not_installed("SingleCellExperiment")
    cells <- sprintf("c%02d", 1:40)
    grid <- cbind(x = 60 * ((0:39) %% 5), y = 60 * (((0:39) %/% 5) %% 4))
    counts <- as.matrix(omics_counts(cells))
    sce <- SingleCellExperiment::SingleCellExperiment(
        assays = list(counts = counts, logcounts = log1p(counts)),
        colData = data.frame(px = grid[, 1], py = grid[, 2], slide = rep(c("s1", "s2"), each = 20), row.names = cells))
    expected <- spatial_weights(`rownames<-`(grid, cells), 100, sparse = TRUE, group = rep(c("s1", "s2"), each = 20))
    W <- spatial_weights(sce, 100, coords = c("px", "py"), group = "slide")
    expect_identical(W, expected)
    SingleCellExperiment::reducedDim(sce, "spatial") <- grid
    expect_identical(spatial_weights(sce, 100, group = sce$slide), expected)
    expect_identical(feature_layer(sce), log1p(counts))
    expect_identical(moran_test(sce, W), moran_test(log1p(counts), W, variables = "rows"))
    expect_identical(feature_layer(sce, "counts"), counts)
    SingleCellExperiment::reducedDim(sce, "spatial") <- NULL
    expect_error(spatial_weights(sce, 100), "has no coordinates of its cells", class = "quorvex_error_points")
    expect_error(feature_layer(sce, layer = "data"), "has no layers", class = "quorvex_error_x")
    expect_error(spatial_weights(sce, 100, coords = c("px", "py"), group = "sample_id"), "names none of px, py, slide")
})

test_that("W of a SpatialExperiment from spatialCoords(), its samples the groups", {
    skip_if_not_installed("SpatialExperiment")
    cells <- sprintf("c%02d", 1:40)
    grid <- cbind(x = 60 * ((0:39) %% 5), y = 60 * (((0:39) %/% 5) %% 4))
    # Not a suggested package (see omics-objects.R): its constructor by name.
    spe <- getExportedValue("SpatialExperiment", "SpatialExperiment")(assays = list(counts = as.matrix(omics_counts(cells))),
        sample_id = rep(c("s1", "s2"), each = 20), spatialCoords = grid)
    colnames(spe) <- cells
    expect_identical(spatial_weights(spe, 100),
                     spatial_weights(`rownames<-`(grid, cells), 100, sparse = TRUE, group = rep(c("s1", "s2"), each = 20)))
})
