\name{weights_parts}
\alias{weights_parts}
\alias{collect_weights}
\alias{print.weights_parts}
\title{Spatial weights in parts, kept as files where the workers made them}
\description{
  \code{spatial_weights(x, threshold, parts = folder)} builds the sparse
  weights matrix W as parts, files in a folder that each worker of a
  \pkg{future} plan writes for the points it built, and returns their
  manifest, a small object of class \code{"weights_parts"}: no part passes
  through the session, so W may be larger than one process, or one sparse
  matrix, can hold. \code{weights_parts()} opens the parts of a folder
  built before, in this session or another; \code{collect_weights()} joins
  them into the \code{"dgCMatrix"} W, where it fits.
}
\usage{
weights_parts(folder)

collect_weights(Wp)

\method{print}{weights_parts}(x, ...)
}
\arguments{
  \item{folder}{the path of a folder that \code{spatial_weights(parts = )}
    wrote.}
  \item{Wp, x}{weights in parts: a \code{"weights_parts"} object.}
  \item{...}{ignored.}
}
\details{
  \strong{The split.} The points are cut into parts of space, each of at
  most \code{getOption("quorvex.part_points", 2^16)} points (save where one
  cell of the grid, about the threshold wide, holds more): bands of
  consecutive columns of the grid along its widest axis, each cut along the
  next axis into boxes about as long as they are wide, so that the ring of
  points around a part, whose rows its worker computes too, stays small.
  The split depends on the points, the
  threshold and that size alone, never on the plan or its workers, and
  each part holds the bits of the sparse W: the same data give the same
  files under every plan, and \code{collect_weights()} gives a matrix
  \code{identical()} to \code{spatial_weights(x, threshold, sparse =
  TRUE)}. A part holds the rows and the columns of W of its own points;
  the points with a missing coordinate, which have no neighbours, are
  parts of their own.

  \strong{Where the work is done.} Without a plan the parts are built one
  after the other in this process. Under a plan each future builds a run
  of consecutive parts (about \code{quorvex.parts_per_worker} runs a
  worker) from the coordinates of their points and of those within two
  cells of them, writes each part and sends back its line of the
  manifest. On several machines (\code{future::plan(future::cluster)} or
  \pkg{future.batchtools} on a scheduler) the folder must be on a disk that
  every worker and the session reach under the same path.

  \strong{The files.} A part is a binary file of typed numbers
  (\code{part-<k>.bin}: a header, then the indices of its points and the
  offsets, rows and weights of its rows and of its columns) written with
  \code{writeBin()} under a temporary name and renamed once whole. The
  manifest (\code{manifest.txt}) is text: the number of points, the
  threshold to the bit, how the points were read, and for each part its
  file, points, links and MD5 checksum; the points' names are in
  \code{names.bin}. Nothing is ever unserialised: every part is read with
  the lengths of the manifest, after its size and checksum are found to be
  the manifest's, and a manifest that names a file outside its folder is
  refused. Each file is read as data, whoever wrote the folder.

  \strong{Faults.} A part that is missing, truncated, longer or altered
  (its checksum is not the manifest's) stops with an error that names the
  part and the fault. A worker that dies during a build stops it with the
  future's error, and the folder then holds only whole parts:
  \code{spatial_weights(x, threshold, parts = folder, resume = TRUE)}
  keeps those and builds the others. A folder that holds parts is refused
  unless \code{overwrite = TRUE} (or \code{resume = TRUE}, for the same
  points and threshold). An interrupt leaves no temporary file.

  \code{weights_summary()} takes weights in parts and reads them part by
  part, giving the summary of the joined W.
}
\value{
  \code{spatial_weights(parts = )} and \code{weights_parts()}: an object of
  class \code{"weights_parts"}, a list of \code{n}, the number of points,
  \code{names}, their names or \code{NULL}, \code{folder}, \code{parts}, a
  data frame of a row a part (\code{file}, relative to the folder,
  \code{points}, \code{links} of its rows, \code{column_links},
  \code{checksum}), \code{threshold}, in the coordinates' units (chord
  metres for longitude and latitude), \code{described}, the threshold as
  given, \code{lonlat}, whether the points were longitude and latitude on
  the sphere, \code{sections} and \code{version}, the layout's.

  \code{collect_weights()}: the \code{"dgCMatrix"} W, with the points'
  names as its dimnames.
}
\section{Errors}{
  A fault of a file is an error of class \code{"quorvex_error_W"}: for
  instance \verb{part \%d of the weights in '\%s' (\%s) is missing},
  \verb{... is truncated: \%.0f bytes where \%.0f are expected},
  \verb{... has been altered: its checksum is not the manifest's}, or
  \verb{the manifest of the weights in parts in '\%s' names a file that is
  not a part of its folder: \%s}. \code{collect_weights()} of more links
  than a sparse matrix holds stops with the error of class
  \code{"quorvex_error_size"} of \code{spatial_weights(sparse = TRUE)},
  before anything large is made. A folder that holds parts, without
  \code{overwrite} or \code{resume}, is refused with an error of class
  \code{"quorvex_error_argument"}.
}
\seealso{
  \code{\link{spatial_weights}}; \code{\link{weights_summary}};
  \code{\link{quorvex_options}} for \code{quorvex.part_points}.
}
\examples{
set.seed(1)
pts <- matrix(runif(2 * 5000), ncol = 2)
folder <- file.path(tempdir(), "parts-example")
# Parts of at most 1000 points, to see a few.
old <- options(quorvex.part_points = 1000)
Wp <- spatial_weights(pts, 0.03, parts = folder, overwrite = TRUE)
options(old)
Wp
weights_summary(Wp)

# Opened again, as another session would, and joined.
W <- collect_weights(weights_parts(folder))
identical(W, spatial_weights(pts, 0.03, sparse = TRUE))

# Under a plan the workers write the parts themselves:
# future::plan(future::multisession, workers = 4)
# Wp <- spatial_weights(pts, 0.03, parts = folder, overwrite = TRUE)
unlink(folder, recursive = TRUE)
}
\keyword{spatial}
