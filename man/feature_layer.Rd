\name{feature_layer}
\alias{feature_layer}
\alias{spatial_weights.Seurat}
\alias{spatial_weights.SingleCellExperiment}
\title{Spatial omics objects: the weights of their cells and the values of their genes}
\description{
  A Seurat object (\pkg{SeuratObject}), a SingleCellExperiment or a
  SpatialExperiment is taken as it is. \code{spatial_weights(obj,
  threshold)} builds W of the object's cells, in the object's order of its
  cells and named by them, with each image (Seurat) or sample
  (SpatialExperiment) as a group: no cell is a neighbour of a cell of
  another section, however their coordinates overlap. The tests
  (\code{\link{moran_test}}, \code{\link{geary_test}}, \code{\link{moran_mc}},
  \code{\link{local_moran}} and the others) take the object in place of its
  values, and read its default layer, genes in rows;
  \code{feature_layer()} gives that layer, or another one, as the matrix of
  genes by cells that the tests then take with \code{variables = "rows"}.
  None of these packages is needed to use quorvex otherwise.
}
\usage{
feature_layer(x, assay = NULL, layer = NULL)
\method{spatial_weights}{Seurat}(x, threshold, sparse = TRUE, coords = NULL, group = NULL,
  parts = NULL, resume = FALSE, overwrite = FALSE)
\method{spatial_weights}{SingleCellExperiment}(x, threshold, sparse = TRUE, coords = NULL,
  group = NULL, parts = NULL, resume = FALSE, overwrite = FALSE)
}
\arguments{
  \item{x}{a Seurat object, a SingleCellExperiment or a SpatialExperiment.}
  \item{assay}{the assay: by default a Seurat object's default assay, and a
    SingleCellExperiment's \code{"logcounts"}, or its first assay where it
    has none.}
  \item{layer}{a Seurat assay's layer: \code{"data"} (the normalised values)
    by default, \code{"counts"} or \code{"scale.data"} (which Seurat holds
    dense: as many values as genes times cells). A SingleCellExperiment has
    no layers: its assays stand for them.}
  \item{threshold}{the largest distance of two neighbours, in the unit of
    the coordinates: microns for a Visium slice of a Seurat object (its
    pixels are turned into microns: a spot is 55 microns across) and for
    most fields of view (Xenium, Vizgen; CosMx in its own unit), and the
    unit of \code{spatialCoords()} for a SpatialExperiment (pixels of the
    full-resolution image, for Visium).}
  \item{sparse}{\code{TRUE} (the default for these objects) for a
    \code{"dgCMatrix"}, \code{FALSE} for a dense W.}
  \item{coords}{for a SingleCellExperiment that is no SpatialExperiment:
    the columns of \code{colData(x)} that hold the coordinates, by name or
    number; without it, the reduced dimension \code{"spatial"}. A Seurat
    object's coordinates are its images'.}
  \item{group}{the groups, whose cells are never neighbours of another
    group's: a value per cell or the name of a column of the cells' table
    (\code{x[[]]} of a Seurat object, \code{colData(x)} of the others). By
    default a Seurat object's images (a cell on none has no coordinates
    and no neighbours: the warning says how many) and a SpatialExperiment's
    \code{sample_id}, where there are several.}
  \item{parts, resume, overwrite}{W built in parts, as
    \code{\link{spatial_weights}} takes them (\code{sparse} is then left
    out); not with several groups.}
}
\value{
  \code{feature_layer()}: the layer, genes in rows and cells in columns, as
  the object holds it (a \code{"dgCMatrix"} or a matrix). The methods of
  \code{spatial_weights()}: W, as \code{\link{spatial_weights}} gives it.
}
\section{Results as feature metadata}{
  The global tests of an object give a row a gene, in the object's order
  of its genes, with the genes in the column \code{variable}, which is
  what the objects' tables of features take:
  \preformatted{res <- moran_test(obj, W, p.adjust = "BH")
# Seurat: the assay's meta.features
obj[["RNA"]] <- SeuratObject::AddMetaData(obj[["RNA"]],
    data.frame(moran_I = res$I, moran_p = res$p.adjusted, row.names = res$variable))
# SingleCellExperiment: its rowData
SummarizedExperiment::rowData(sce)$moran_I <- res$I
SummarizedExperiment::rowData(sce)$moran_p <- res$p.adjusted}
  A local test of one gene gives a row a cell, in the object's order of its
  cells: \code{obj$local_I <- local_moran(obj["GENE", ], W)[[1]]$Ii}
  (cell metadata; \code{colData(sce)$local_I} likewise). With
  \code{group}, a global test gives a row per section and gene
  (\code{moran_test(obj, W, group = g)}): put one column per section back,
  or reshape.
}
\section{Errors}{
  \tabular{ll}{
    \strong{Cause} \tab \strong{Message} \cr
    a Seurat object without images (class \code{"quorvex_error_points"}) \tab \verb{'x' holds no spatial image, so no coordinates of its cells: ...} \cr
    a cell on two images (class \code{"quorvex_error_points"}) \tab \verb{the cells \%s of 'x' lie in more than one of its images: ...} \cr
    a SingleCellExperiment without coordinates (class \code{"quorvex_error_points"}) \tab \verb{'x' has no coordinates of its cells: ...} \cr
    \code{group} naming no column (class \code{"quorvex_error_argument"}) \tab \verb{'group' must be a value per cell or the name of a column of the \%s of 'x'; ...} \cr
    an unknown assay (class \code{"quorvex_error_x"}) \tab \verb{'assay' must name one of the assays of 'x': \%s} \cr
    an unknown or empty layer (class \code{"quorvex_error_x"}) \tab \verb{the assay \%s of 'x' holds no layer "\%s" with values; ...}
  }
}
\seealso{
  \code{\link{spatial_weights}}, \code{\link{moran_test}},
  \code{\link{feature_map}}; the article \code{vignette("spatial-omics",
  package = "quorvex")}.
}
\examples{
if (requireNamespace("SeuratObject", quietly = TRUE)) {
    set.seed(1)
    cells <- sprintf("cell\%03d", 1:200)
    counts <- Matrix::Matrix(matrix(rpois(10 * 200, 2), 10,
                                    dimnames = list(paste0("g", 1:10), cells)), sparse = TRUE)
    obj <- SeuratObject::CreateSeuratObject(counts)
    # Two sections whose coordinates overlap.
    xy <- data.frame(x = runif(200, 0, 500), y = runif(200, 0, 500), cell = cells)
    fov <- function(at, key) {
        SeuratObject::CreateFOV(SeuratObject::CreateCentroids(xy[at, ]), assay = "RNA", key = key)
    }
    obj[["s1"]] <- fov(1:100, "s1_")
    obj[["s2"]] <- fov(101:200, "s2_")
    W <- spatial_weights(obj, 80)
    weights_summary(W, group = rep(c("s1", "s2"), each = 100))
    head(moran_test(obj, W))
}
}
\keyword{spatial}
