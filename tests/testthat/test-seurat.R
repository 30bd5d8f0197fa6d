# The article's recipe for a Seurat object (the chunk "seurat" of
# vignettes/spatial-omics.Rmd, run as it is written there) on a small object
# of each kind of Seurat image: a field of view of imaging data, whose
# coordinates are numbered rows with the cells' names in a column, in
# microns; and a Visium slice, whose coordinates are rows named by the
# spots, in pixels of the full-resolution image. Each row of xy must be the
# cell of that column of the counts.

# The lines of the article's chunk, from the source tree's article or,
# where the tests run without the tree, the installed package's copy.
seurat_recipe <- function() {
    paths <- c(test_path("..", "..", "vignettes", "spatial-omics.Rmd"),
               system.file("doc", "spatial-omics.Rmd", package = "quorvex"))
    paths <- paths[nzchar(paths) & file.exists(paths)]
    skip_if(length(paths) == 0L, "the article is neither installed nor in a source tree")
    lines <- readLines(paths[1L])
    first <- grep("^```\\{r seurat[,}]", lines)
    expect_length(first, 1L)
    last <- first + grep("^```$", lines[-seq_len(first)])[1L]
    parse(text = lines[(first + 1L):(last - 1L)])
}

run_recipe <- function(obj) {
    env <- new.env(parent = asNamespace("quorvex"))
    env$obj <- obj
    eval(seurat_recipe(), env)
    env
}

# Genes by cells, each cell's counts telling its position apart.
small_counts <- function(cells) {
    set.seed(5)
    counts <- Matrix::Matrix(matrix(rpois(20 * length(cells), 3), 20), sparse = TRUE)
    dimnames(counts) <- list(sprintf("gene%02d", 1:20), cells)
    counts
}

test_that("the recipe reads a field of view: the cells by their column, in microns", {
    skip_if_not_installed("SeuratObject")
    skip_if_not_installed("Seurat")
    cells <- sprintf("cell%02d", 1:30)
    # Cells on a grid 60 microns apart (so that 150 microns links only
    # those nearby), listed in another order than in the counts, two of
    # them without coordinates.
    grid <- data.frame(x = 60 * ((1:30 - 1) %% 6), y = 60 * ((1:30 - 1) %/% 6), cell = cells)
    set.seed(11)
    placed <- grid[sample(28), ]
    obj <- SeuratObject::CreateSeuratObject(small_counts(cells), assay = "Xenium")
    centroids <- SeuratObject::CreateCentroids(placed)
    fov <- SeuratObject::CreateFOV(centroids, assay = "Xenium", key = "fov_")
    obj[["fov"]] <- fov
    expect_equal(SeuratObject::DefaultAssay(obj), "Xenium")
    coords <- SeuratObject::GetTissueCoordinates(obj[["fov"]])
    expect_identical(rownames(coords), as.character(1:28))

    env <- run_recipe(obj)
    expected <- grid[match(colnames(env$counts), grid$cell), ]
    expect_setequal(colnames(env$counts), placed$cell)
    expect_equal(unname(env$xy), unname(as.matrix(expected[, c("x", "y")])))
    expect_identical(rownames(env$xy), colnames(env$counts))
    # In microns, at 150 every cell within 150 microns is a neighbour.
    expect_equal(as.matrix(env$W), spatial_weights(as.matrix(expected[, c("x", "y")]), 150),
                 ignore_attr = TRUE)
    expect_identical(env$res$variable, rownames(env$counts))
})

test_that("the recipe reads a Visium slice: the spots by name, turned from pixels into microns", {
    skip_if_not_installed("SeuratObject")
    skip_if_not_installed("Seurat")
    cells <- sprintf("spot%02d", 1:30)
    # A hexagonal array of spots 100 microns apart, at 2 pixels a micron
    # (a spot of 55 microns is 110 pixels across), rows by name in another
    # order than the counts, two spots off the image.
    row <- (1:30 - 1) %/% 6
    col <- 2 * ((1:30 - 1) %% 6) + row %% 2
    microns <- data.frame(imagerow = row * 50 * sqrt(3), imagecol = col * 50, row.names = cells)
    set.seed(12)
    placed <- sample(28)
    coordinates <- data.frame(tissue = 1L, row = row[placed], col = col[placed],
                              imagerow = 2 * microns$imagerow[placed], imagecol = 2 * microns$imagecol[placed],
                              row.names = cells[placed])
    image <- methods::new("VisiumV1", image = array(0, c(4, 4, 3)),
                          scale.factors = Seurat:::scalefactors(spot = 110, fiducial = 170, hires = 0.2,
                                                                lowres = 0.05),
                          coordinates = coordinates, spot.radius = 0.02, assay = "Spatial", key = "slice1_")
    obj <- SeuratObject::CreateSeuratObject(small_counts(cells), assay = "Spatial")
    obj[["slice1"]] <- image

    env <- run_recipe(obj)
    expect_setequal(colnames(env$counts), cells[placed])
    expected <- as.matrix(microns[colnames(env$counts), ])
    expect_equal(env$xy, expected, tolerance = 1e-12, ignore_attr = TRUE)
    expect_identical(rownames(env$xy), colnames(env$counts))
    # Six neighbours a spot inside the array at 150 microns.
    links <- diff(env$W@p)
    expect_identical(max(links), 6L)
    expect_identical(env$res$variable, rownames(env$counts))
})
