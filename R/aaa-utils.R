# Small helpers that every part of the package uses, in the file that R
# loads first: the sizes that trade memory for speed, the paced collection
# of garbage, and a few one-liners.

# Sizes of the pieces that long jobs are cut into. None changes a result,
# only how much memory a job holds at once and how many steps it takes; the
# tests set them lower, with options(quorvex.<name> = value), to reach the
# paths of large inputs with small ones.
tuning_defaults <- list(
    # Sparse W: windows are joined into calls of about call_points points; a
    # tile whose window holds more than window_points points is cut smaller.
    call_points = 128L,
    window_points = 4096L,
    # The routine's result holds at most this many entries (Armadillo's
    # limit), and so a call at most its square root of points.
    call_entries = 2^32 - 1,
    # Many points are tiled in slabs of about this many points each.
    slab_points = 2^16,
    # Calls run in batches whose kept rows hold about this many entries, and
    # batches in runs of this many.
    batch_entries = 2^20,
    batches_per_run = 16L,
    # The kept links' weights are stored in chunks of this many.
    chunk_links = 2^22,
    # W by rows is mirrored into W by columns in blocks of this many entries.
    mirror_entries = 2^21,
    # Under a future plan, the sparse W is shared out among the workers in
    # about this many parts of space for each, with at least part_work of
    # work each (pairs of points that share a cell: see column_work()).
    parts_per_worker = 2L,
    part_work = 2^19,
    # W in parts: the most points a part holds (save where one cell holds
    # more).
    part_points = 2^16,
    # A dense W of more bytes than this is told of the sparse one's size.
    dense_note_bytes = 1e9,
    # A dgCMatrix holds at most this many entries.
    link_limit = .Machine$integer.max,
    # A dense W that may hold more links than a dgCMatrix is made sparse by
    # blocks of columns of about this many entries.
    convert_entries = 2^21,
    # The global tests on a W whose pattern is not symmetric: the entries of
    # a run of columns in which the products of W*'s and t(W*)'s shared
    # entries are paired.
    match_entries = 2^16,
    # Local statistics: the entries of a batch's matrix of simulated lags.
    local_batch = 2^19,
    # Global tests of many variables: the values of a batch of features as
    # a dense matrix, and of a block of stored permutations of the points.
    feature_values = 2^18,
    permutation_values = 2^22,
    # Pairs of features: the values of a batch of y's features, whose lags
    # are multiplied with all of x's (a sparse matrix times a dense one runs
    # fastest at some tens of columns).
    product_values = 2^20,
    # The summary of W looks for the links that join groups this many
    # entries at a time.
    group_entries = 2^22,
    # Under a future plan: the least work, in multiply-adds, that a piece
    # sent to a worker must hold to pay for its start and its transfers
    # (about a third of a second of work).
    plan_work = 2^29
)

# The value of a tuning size: the option quorvex.<name> where it is set, its
# default otherwise.
tuning <- function(name) getOption(paste0("quorvex.", name), tuning_defaults[[name]])

# Paced collection of garbage. A long loop of large steps leaves temporaries
# that R collects only once its heap is full, by which time they have piled
# up to several times the size of the result; a collection after every step
# costs more than it saves where the steps are small. So the loop reports
# what each step left behind, and the pacer collects once that adds up to
# `budget` bytes: the young generation only (a millisecond or so), or the
# whole heap with full = TRUE (a tenth of a second or more in a session that
# holds Matrix), after the few steps that leave the most. A budget of 0
# collects after every step. With carry = FALSE each step counts alone, for
# a job of a few steps of which only those as large as the budget are worth
# a full collection.
garbage_pacer <- function(budget, full = FALSE, carry = TRUE) {
    allocated <- 0
    function(bytes) {
        allocated <<- allocated + bytes
        if (allocated > budget) {
            gc(full = full)
            allocated <<- 0
        } else if (!carry) {
            allocated <<- 0
        }
        invisible()
    }
}

# Names for a message, separated by commas.
name_list <- function(names) paste(names, collapse = ", ")

# The square root of a variance, NaN for a negative one (which a point that
# is its own neighbour can have) without R's warning.
root <- function(v) sqrt(ifelse(v < 0, NaN, v))
