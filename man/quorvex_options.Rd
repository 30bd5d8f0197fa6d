\name{quorvex_options}
\alias{quorvex_options}
\title{The sizes that quorvex's long jobs are cut into}
\description{
  Long jobs (a sparse \code{W} of many points, the tests of many variables,
  permutation tests) are cut into pieces whose sizes trade memory for speed.
  No size changes a result, to the bit: only how much memory a job holds at
  once, how many steps it takes and how it is shared out under a future
  plan (but for \code{quorvex.link_limit} and \code{quorvex.call_entries},
  past which a result is refused, and \code{quorvex.dense_note_bytes},
  past which a message is given). Each is read from the option \code{quorvex.<name>} when a job
  starts, its default otherwise; the defaults suit machines from a laptop
  up, and the tests set them lower to reach the paths of large inputs with
  small ones.
}
\section{Sparse weights}{
  \describe{
    \item{\code{quorvex.call_points}}{128: small windows of space are joined
      into calls of the routine of about this many points.}
    \item{\code{quorvex.window_points}}{4096: a tile whose window holds more
      points is cut smaller.}
    \item{\code{quorvex.call_entries}}{\eqn{2^{32} - 1}{2^32 - 1}: the most
      entries the routine's result may hold, so that a call takes at most
      its square root of points; a sparse \code{W} that would need a larger
      call is refused.}
    \item{\code{quorvex.slab_points}}{\eqn{2^{16}}{2^16}: many points are
      tiled in slabs of about this many.}
    \item{\code{quorvex.batch_entries}}{\eqn{2^{20}}{2^20}: calls run in
      batches whose kept rows hold about this many entries,}
    \item{\code{quorvex.batches_per_run}}{16: and batches in runs of this
      many, the unit of work.}
    \item{\code{quorvex.chunk_links}}{\eqn{2^{22}}{2^22}: the links are kept
      in chunks of this many.}
    \item{\code{quorvex.mirror_entries}}{\eqn{2^{21}}{2^21}: W by rows is
      put in the order of its columns in blocks of this many entries.}
    \item{\code{quorvex.parts_per_worker}, \code{quorvex.part_work}}{2 and
      \eqn{2^{19}}{2^19}: under a future plan, \code{W} is shared out in
      about this many parts of space for each worker, each with at least
      this much work (pairs of points that share a cell).}
    \item{\code{quorvex.part_points}}{\eqn{2^{16}}{2^16}: W in parts
      (\code{spatial_weights(parts = )}) holds at most this many points a
      part, save where one cell of the grid holds more; the split of the
      points depends on it and on the data alone.}
    \item{\code{quorvex.link_limit}}{\eqn{2^{31} - 1}{2^31 - 1}: the most
      links a sparse \code{W} may hold (that of a \code{"dgCMatrix"}).}
    \item{\code{quorvex.dense_note_bytes}}{\eqn{10^9}{1e9}: a dense
      \code{W} larger than this, whose sparse copy would be far smaller,
      is told of once a session, with both sizes.}
    \item{\code{quorvex.convert_entries}}{\eqn{2^{21}}{2^21}: a dense
      \code{W} that may hold more links than a sparse matrix is made
      sparse by blocks of columns of about this many entries.}
  }
}
\section{Tests}{
  \describe{
    \item{\code{quorvex.feature_values}}{\eqn{2^{18}}{2^18}: the values of a
      batch of variables made dense at a time.}
    \item{\code{quorvex.permutation_values}}{\eqn{2^{22}}{2^22}: the values
      of a block of stored permutations of the points.}
    \item{\code{quorvex.product_values}}{\eqn{2^{20}}{2^20}: pairs of
      features: the values of a batch of \code{y}'s features whose lags are
      multiplied with all of \code{x}'s.}
    \item{\code{quorvex.match_entries}}{\eqn{2^{16}}{2^16}: on a \code{W}
      whose pattern is not symmetric, the entries of a run of columns in
      which the products of the shared entries of \eqn{W^*}{W*} and its
      transpose are paired.}
    \item{\code{quorvex.local_batch}}{\eqn{2^{19}}{2^19}: local statistics:
      the entries of a batch's matrix of simulated lags.}
    \item{\code{quorvex.group_entries}}{\eqn{2^{22}}{2^22}: the summary of a
      \code{W} looks for the links that join groups this many entries at a
      time.}
    \item{\code{quorvex.plan_work}}{\eqn{2^{29}}{2^29}: under a future
      plan, the least work, in multiply-adds, that a piece sent to a worker
      must hold to pay for its start and its transfers (about a third of a
      second); smaller work stays in the session.}
  }
}
\seealso{
  \code{\link{quorvex_conditions}} for the package's errors and warnings.
}
\examples{
old <- options(quorvex.local_batch = 2^16)
xy <- as.matrix(quakes[, c("long", "lat")])
head(local_moran(quakes$mag, spatial_weights(xy, 1), nsim = 99))
options(old)
}
\keyword{misc}
