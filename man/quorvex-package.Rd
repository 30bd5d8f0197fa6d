\name{quorvex-package}
\alias{quorvex-package}
\alias{quorvex}
\docType{package}
\title{Inverse-distance spatial weights, dense or sparse, and tests of spatial autocorrelation}
\description{
  \pkg{quorvex} computes the row-standardised inverse-distance spatial
  weights matrix W of a set of points in any number of dimensions, and
  tests variables for spatial autocorrelation on it, globally and point by
  point. Two distinct points are neighbours when their distance is positive
  and at most a threshold; a neighbour weighs the reciprocal of its
  distance, and each row with neighbours sums to one.

  \strong{The weights.} \code{\link{spatial_weights}} builds W from the
  points as they come: a coordinate matrix, a data frame, an \pkg{sf}
  layer, projected or in longitude and latitude (neighbours along the
  sphere), with the threshold in any length unit and the points' names
  kept. The dense W is a base R matrix of \eqn{8 n^2} bytes; with
  \code{sparse = TRUE} the same weights, to the bit, come as a sparse
  \code{"dgCMatrix"} of the \pkg{Matrix} package whose memory follows the
  links, for any number of points. \code{\link{rcpp_spatial_weights}} is
  the dense W of a coordinate matrix alone. The work is done by one small
  C++ routine, which writes the weights once, straight into the R matrix it
  returns; the sparse W is made by calls of it on tiles of nearby points.
  With \code{group}, several samples (tissue sections, regions) are one W
  with no link between them. \code{\link{spatial_lag}} gives the lag W x.

  \strong{Choosing the threshold.} \code{\link{nearest_distances}} gives
  each point's distances to its nearest neighbours and
  \code{\link{min_threshold}} the smallest threshold that leaves no point
  without one; \code{\link{weights_summary}} counts a W's links, islands
  and connected groups; \code{\link{correlogram}} tests a variable at a
  sequence of thresholds.

  \strong{Global tests.} \code{\link{moran_test}}, \code{\link{geary_test}}
  and \code{\link{moran_mc}} test one variable or thousands at once with
  Moran's I, Geary's C and the permutation test of Moran's I, on W or on
  any other weights matrix, dense or sparse, giving the results of
  \pkg{spdep}'s \code{moran.test}, \code{geary.test} and \code{moran.mc}
  without a weights list. The variables may come as a sparse matrix of the
  \pkg{Matrix} package, features in columns or in rows (the genes by cells
  of spatial omics), with adjusted p-values; \code{\link{bivariate_moran}}
  gives the bivariate Moran's I and Lee's L of every pair of features.
  \code{\link{join_counts}} counts the joins of every pair of categories
  (neighbourhood enrichment), \code{\link{general_g_test}} tests Getis-Ord's
  General G, and \code{\link{eb_rates}} gives the empirical Bayes rates of
  counts over populations.

  \strong{Local tests.} \code{\link{local_moran}} (local Moran's I, and
  its bivariate form), \code{\link{local_g}} (Getis-Ord's Gi and Gi*) and
  \code{\link{local_geary}} (local Geary's c) and \code{\link{local_join_counts}}
  (the joins of binary variables) tell where: a statistic for every
  point, with the analytical test and a conditional permutation test from
  one table of draws, and the clusters or hot spots of the significant
  points, for maps.

  \strong{Several samples.} With \code{group} (tissue sections, regions,
  years) \code{\link{spatial_weights}} links no two points of different
  groups, and every test tests within each group; Seurat objects and
  SingleCellExperiments are taken as they are (\code{\link{feature_layer}}).

  \strong{Plots.} \code{\link{moran_plot}} (the Moran scatterplot),
  \code{\link{cluster_map}} (the clusters of the local tests on the points),
  \code{\link{feature_map}} (variables over the points)
  and the plot of a correlogram, in base graphics and, where \pkg{ggplot2}
  is installed, through \code{autoplot()}.

  \strong{Many cores.} Under a \pkg{future} plan chosen by the user, the
  sparse W, the local permutation tests and the tests of many variables
  split their work among the plan's workers, with the results of one
  process. Past one machine, W is built in parts on a shared disk
  (\code{\link{weights_parts}}), where every statistic reads it part by
  part; \code{\link{collect_weights}} joins the parts where they fit.

  \strong{spdep and spatialreg.} \code{\link{as_listw}} turns W into the
  weights list of \pkg{spdep} and \pkg{spatialreg}, in a fraction of the
  time that \code{spdep::mat2listw()} takes, also in the symmetric form
  that the fast methods of \pkg{spatialreg} need. Every function that
  takes a W takes \pkg{spdep}'s weights and neighbours lists too, and
  \code{\link{as_weights_matrix}} gives their sparse matrix.

  \strong{Errors and tuning.} The errors, warnings and messages are
  conditions of the package's own classes (\code{\link{quorvex_conditions}});
  the sizes that long jobs are cut into are options
  (\code{\link{quorvex_options}}).

  \code{vignette("quorvex")} is a guided tour, from points to the tests, a
  Moran correlogram, local clusters and a spatial lag model;
  \code{vignette("spatial-omics")} finds the spatially variable genes of a
  simulated tissue.
}
\seealso{\code{\link{spatial_weights}}, \code{\link{rcpp_spatial_weights}},
  \code{\link{moran_test}}, \code{\link{geary_test}}, \code{\link{moran_mc}},
  \code{\link{local_moran}}, \code{\link{local_g}}, \code{\link{as_listw}},
  \code{\link{nearest_distances}}, \code{\link{weights_summary}},
  \code{\link{correlogram}}, \code{\link{bivariate_moran}},
  \code{\link{moran_plot}}, \code{\link{cluster_map}},
  \code{\link{local_geary}}, \code{\link{join_counts}},
  \code{\link{general_g_test}}, \code{\link{eb_rates}},
  \code{\link{spatial_lag}}, \code{\link{as_weights_matrix}},
  \code{\link{local_join_counts}}, \code{\link{feature_map}},
  \code{\link{feature_layer}}, \code{\link{weights_parts}},
  \code{\link{collect_weights}},
  \code{\link{quorvex_conditions}}}
\keyword{package}
