# The objects that spatial omics data live in, taken as they are: a Seurat
# object (SeuratObject) and a SingleCellExperiment, or a SpatialExperiment,
# which is one. None of their packages is imported; each is used only where
# such an object is given, which it then must be installed to have made.
# spatial_weights() builds W of the object's cells, in the object's order
# of its cells, with its images (Seurat) or samples (SpatialExperiment) as
# the groups; the tests read the object's values through feature_layer(),
# which test_variables() (stat-inputs.R) calls for these classes, so that
# every test takes the object in place of its matrix of genes by cells.
#
# Glossary:
#   cell     a column of the object: a cell or a spot, a point of W.
#   feature  a row of the object: a gene; a variable of the tests.
#   image    a Seurat object's spatial image: a Visium slice ("VisiumV1")
#            or a field of view of imaging data ("FOV"), each holding the
#            coordinates of its cells; one group of W.
#   layer    one matrix of an assay, genes by cells: Seurat's "counts",
#            "data" or "scale.data", a SingleCellExperiment's assay
#            ("counts", "logcounts").

# The diameter of a Visium spot in microns: the image's scale factor `spot`
# is that diameter in pixels of the full-resolution image.
visium_spot_microns <- 55

is_omics_object <- function(x) {
    isS4(x) && (methods::is(x, "Seurat") || methods::is(x, "SingleCellExperiment"))
}

# x as the tests that cut it by groups of points read it before
# test_variables() does: an omics object as its default layer, genes in
# rows (then `rows` is TRUE), anything else as it is.
omics_layer <- function(x) if (is_omics_object(x)) feature_layer(x) else x

# ---- Values of the features ----------------------------------------------

feature_layer <- function(x, assay = NULL, layer = NULL) {
    if (methods::is(x, "Seurat")) return(seurat_layer(x, assay, layer))
    if (methods::is(x, "SingleCellExperiment")) return(sce_layer(x, assay, layer))
    stopf("'x' must be a Seurat object or a SingleCellExperiment; it is of class \"%s\"", class(x)[1L],
          class = "x")
}

# ---- Seurat objects --------------------------------------------------------

# An assay's layer, genes by cells: the default assay and its "data" (the
# normalised values) unless told otherwise. SeuratObject 5 names the layers
# as layers, older versions as slots.
seurat_layer <- function(x, assay, layer) {
    assays <- SeuratObject::Assays(x)
    if (is.null(assay)) assay <- SeuratObject::DefaultAssay(x)
    if (!(is.character(assay) && length(assay) == 1L && assay %in% assays)) {
        stopf("'assay' must name one of the assays of 'x': %s", name_list(assays), class = "x")
    }
    if (is.null(layer)) layer <- "data"
    if (!(is.character(layer) && length(layer) == 1L && !is.na(layer))) {
        stopf("'layer' must be the name of a layer, such as \"data\" or \"counts\"", class = "x")
    }
    # SeuratObject 5 holds layers, which its earlier releases have not: its
    # accessors are taken by name, so that the code reads under both.
    layered <- utils::packageVersion("SeuratObject") >= "5.0.0"
    seurat <- function(name) getExportedValue("SeuratObject", name)
    layers <- if (layered) seurat("Layers")(x[[assay]]) else c("counts", "data", "scale.data")
    values <- if (layer %in% layers) {
        if (layered) seurat("LayerData")(x, assay = assay, layer = layer)
        else SeuratObject::GetAssayData(x, assay = assay, slot = layer)
    }
    if (length(values) == 0L) {
        stopf("the assay %s of 'x' holds no layer \"%s\" with values; its layers are %s", assay, layer,
              name_list(layers), class = "x")
    }
    values
}

# The coordinates of the cells of every image of x, in the rows of a matrix
# named by the cells, with the image of each: a field of view's as they are
# (its cells named in its column `cell`, in the instrument's unit, microns
# for most), a Visium slice's in microns, from the pixels of its
# full-resolution image.
seurat_coordinates <- function(x) {
    images <- SeuratObject::Images(x)
    if (length(images) == 0L) {
        stopf(paste0("'x' holds no spatial image, so no coordinates of its cells: give their coordinates ",
                     "as a matrix, a row a cell"), class = "points")
    }
    read <- lapply(images, function(name) {
        image <- x[[name]]
        visium <- methods::is(image, "VisiumV1")
        if (visium) requireNamespace("Seurat", quietly = TRUE)
        coords <- if (visium) SeuratObject::GetTissueCoordinates(image, scale = NULL)
                  else SeuratObject::GetTissueCoordinates(image)
        cells <- if ("cell" %in% names(coords)) as.character(coords$cell) else rownames(coords)
        xy <- as.matrix(coords[vapply(coords, is.numeric, NA)][, 1:2])
        if (visium) xy <- xy * visium_spot_microns / Seurat::ScaleFactors(image)$spot
        dimnames(xy) <- list(cells, NULL)
        xy
    })
    xy <- do.call(rbind, read)
    image <- rep(images, vapply(read, nrow, 0L))
    twice <- unique(rownames(xy)[duplicated(rownames(xy))])
    if (length(twice)) {
        stopf("the cells %s of 'x' lie in more than one of its images: give each image its own cells",
              listed(twice, 5L), class = "points")
    }
    list(xy = xy, image = image)
}

# The cells' coordinates of a Seurat object, in its order of its cells (NA
# for a cell on no image), and their groups: `group` as given, or the
# column of meta.data that it names; by default the images, where there are
# several, a cell on none in a group of its own.
seurat_points <- function(x, group = NULL) {
    read <- seurat_coordinates(x)
    cells <- colnames(x)
    at <- match(cells, rownames(read$xy))
    xy <- read$xy[at, , drop = FALSE]
    dimnames(xy) <- list(cells, NULL)
    if (is.null(group)) {
        images <- unique(read$image)
        group <- if (length(images) > 1L) factor(read$image[at], levels = images)
        if (!is.null(group) && anyNA(group)) {
            group <- addNA(group, ifany = TRUE)
            levels(group)[is.na(levels(group))] <- "(no image)"
        }
    } else if (is.character(group) && length(group) == 1L && length(cells) != 1L) {
        group <- object_column(x[[]], group, "meta.data")
    }
    list(xy = xy, group = group)
}

spatial_weights.Seurat <- function(x, threshold, sparse = TRUE, coords = NULL, group = NULL, parts = NULL,
                                   resume = FALSE, overwrite = FALSE) {
    if (!is.null(coords)) stopf("'coords' chooses the columns of a data frame; 'x' is a Seurat object")
    read <- seurat_points(x, group)
    if (!is.null(parts) && !isFALSE(parts) && missing(sparse)) sparse <- FALSE
    weights_of(as_points(read$xy), threshold, sparse, read$group, parts, resume, overwrite)
}

# ---- SingleCellExperiment and SpatialExperiment ----------------------------

# An assay, genes by cells: "logcounts" where there is one, the first
# otherwise. A SingleCellExperiment has no layers within its assays.
sce_layer <- function(x, assay, layer) {
    if (!is.null(layer)) {
        stopf("a SingleCellExperiment has no layers: choose among its assays with 'assay'", class = "x")
    }
    assays <- SummarizedExperiment::assayNames(x)
    if (length(assays) == 0L) stopf("'x' holds no assay", class = "x")
    if (is.null(assay)) assay <- if ("logcounts" %in% assays) "logcounts" else assays[1L]
    if (!(is.character(assay) && length(assay) == 1L && assay %in% assays)) {
        stopf("'assay' must name one of the assays of 'x': %s", name_list(assays), class = "x")
    }
    SummarizedExperiment::assay(x, assay, withDimnames = TRUE)
}

# The cells' coordinates of a SingleCellExperiment and their groups: a
# SpatialExperiment's spatialCoords(), its samples (colData column
# sample_id) the groups where there are several; another one's columns of
# colData that `coords` names, or its reduced dimension "spatial". `group`
# names a column of colData, or holds a value per cell.
sce_points <- function(x, coords = NULL, group = NULL) {
    data <- as.data.frame(SummarizedExperiment::colData(x))
    spatial <- methods::is(x, "SpatialExperiment")
    xy <- if (!is.null(coords)) {
        as.matrix(data[coordinate_columns(data, coords, "colData(x)")])
    } else if (spatial) {
        # SpatialExperiment's accessor, from the namespace that defines the
        # object's class, loaded wherever such an object is. The package is
        # no suggested one: it cannot be installed everywhere quorvex is
        # checked, and R CMD check looks up on CRAN every suggested package
        # that is missing.
        getExportedValue("SpatialExperiment", "spatialCoords")(x)
    } else if ("spatial" %in% SingleCellExperiment::reducedDimNames(x)) {
        SingleCellExperiment::reducedDim(x, "spatial")
    } else {
        stopf(paste0("'x' has no coordinates of its cells: name the columns of colData(x) that hold them ",
                     "with 'coords', or store them as reducedDim(x, \"spatial\")"), class = "points")
    }
    xy <- as.matrix(xy)
    dimnames(xy) <- list(colnames(x), colnames(xy))
    if (is.null(group) && spatial && length(unique(data$sample_id)) > 1L) group <- "sample_id"
    if (is.character(group) && length(group) == 1L && ncol(x) != 1L) group <- object_column(data, group, "colData")
    list(xy = xy, group = group)
}

spatial_weights.SingleCellExperiment <- function(x, threshold, sparse = TRUE, coords = NULL, group = NULL,
                                                 parts = NULL, resume = FALSE, overwrite = FALSE) {
    read <- sce_points(x, coords, group)
    if (!is.null(parts) && !isFALSE(parts) && missing(sparse)) sparse <- FALSE
    weights_of(as_points(read$xy), threshold, sparse, read$group, parts, resume, overwrite)
}

# The cells' coordinates and groups of an omics object, for the maps.
omics_points <- function(x, group = NULL) {
    if (methods::is(x, "Seurat")) seurat_points(x, group) else sce_points(x, group = group)
}

# ---- Helpers ---------------------------------------------------------------

# The column of the cells' table (`where`: its name for the message) that
# `group` names.
object_column <- function(data, group, where) {
    if (!(group %in% names(data))) {
        stopf("'group' must be a value per cell or the name of a column of the %s of 'x'; it names none of %s",
              where, name_list(names(data)))
    }
    data[[group]]
}
