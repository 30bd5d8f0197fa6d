# The files of W in parts (the nouns are those of the glossary in
# parts-0-build.R): a part on disk is data, never code. It is written with
# writeBin() in the layout below and read back with readBin() as typed
# numbers whose lengths come from the manifest, after its size and its
# checksum have been found to be the manifest's: nothing in a folder, which
# other people may write on a shared disk, is ever unserialised. A part is
# written under a temporary name and renamed once whole, so that a writer
# that dies leaves no file that looks like a part.
#
# The layout of a part file, little-endian, 4-byte integers, 8-byte doubles:
#   magic      8 bytes, "QVXWPART"
#   version    integer, part_version
#   part       integer, the part's number k
#   n          integer, the points of W
#   m          integer, the part's own points
#   sections   integer, 3 for its rows and its columns, 2 for its columns
#              alone
#   links      double, the links of its rows (0 with its columns alone)
#   column_links double, the links of its columns
#   rows       integer[m], the indices in W of its own points, increasing
#   then, for its rows where sections is 3 and then for its columns, each
#   as a compressed column matrix of n rows and m columns:
#   p          integer[m + 1], the offsets of its columns, from 0
#   i          integer[links], the 0-based rows of its entries
#   x          double[links], the weights
# The names of the points are a file of their own (names_file): the magic
# "QVXWNAME", the version, n, then n strings, each ended by a zero byte.

part_magic <- "QVXWPART"
names_magic <- "QVXWNAME"
part_version <- 1L
header_bytes <- 44

# The file name of part k, relative to its folder; the names a manifest may
# give: no other file, and none outside the folder.
part_file_name <- function(k) sprintf("part-%d.bin", k)
part_name_pattern <- "^part-[0-9]+\\.bin$"
names_file <- "names.bin"
# The temporary files of parts being written.
partial_pattern <- "^\\.part-[0-9]+\\.bin\\..*\\.partial$"

# The bytes of a part file of m own points with the given links.
part_bytes <- function(m, links, column_links, sections = 3L) {
    rows <- if (sections == 3L) 4 * (m + 1) + 12 * links else 0
    header_bytes + 4 * m + rows + 4 * (m + 1) + 12 * column_links
}

# Writes a file with write(con), under a temporary name beside it that is
# renamed once the file is whole; the temporary file goes whatever happens,
# an interrupt included.
write_whole <- function(path, write) {
    temp <- file.path(dirname(path), sprintf(".%s.%d-%s.partial", basename(path), Sys.getpid(),
                                             basename(tempfile(""))))
    on.exit(unlink(temp))
    con <- file(temp, "wb")
    tryCatch(write(con), finally = close(con))
    if (!file.rename(temp, path)) stopf("could not write '%s'", path, class = "W")
    invisible(path)
}

# Writes part k of W, of n points: its own points `rows` (increasing), and
# its columns and, where `by_rows` is given, its rows, each as the entries
# of compressed columns, list(p, i, x) (p from 0, i from 0). Gives the
# part's row of the manifest, its checksum computed where it was written.
write_part <- function(path, k, n, rows, columns, by_rows = NULL) {
    m <- length(rows)
    sections <- if (is.null(by_rows)) 2L else 3L
    links <- if (is.null(by_rows)) 0 else length(by_rows$x)
    write_whole(path, function(con) {
        writeBin(charToRaw(part_magic), con)
        writeBin(as.integer(c(part_version, k, n, m, sections)), con, size = 4L, endian = "little")
        writeBin(c(links, as.numeric(length(columns$x))), con, size = 8L, endian = "little")
        writeBin(as.integer(rows), con, size = 4L, endian = "little")
        for (s in if (is.null(by_rows)) list(columns) else list(by_rows, columns)) {
            writeBin(as.integer(s$p), con, size = 4L, endian = "little")
            writeBin(as.integer(s$i), con, size = 4L, endian = "little")
            writeBin(as.double(s$x), con, size = 8L, endian = "little")
        }
    })
    data.frame(file = basename(path), points = m, links = links, column_links = as.numeric(length(columns$x)),
               checksum = unname(tools::md5sum(path)), stringsAsFactors = FALSE)
}

# The header of a part file, as its fields, or NULL where the file is too
# short for one or does not start with the magic.
read_part_header <- function(path) {
    if (!isTRUE(file.size(path) >= header_bytes)) return(NULL)
    con <- file(path, "rb")
    on.exit(close(con))
    if (!identical(readBin(con, "raw", 8L), charToRaw(part_magic))) return(NULL)
    fields <- readBin(con, "integer", 5L, size = 4L, endian = "little")
    links <- readBin(con, "double", 2L, size = 8L, endian = "little")
    list(version = fields[1L], part = fields[2L], n = fields[3L], m = fields[4L], sections = fields[5L],
         links = links[1L], column_links = links[2L])
}

# The own points of a part file whose header is `header`.
read_part_rows <- function(path, header) {
    con <- file(path, "rb")
    on.exit(close(con))
    seek(con, header_bytes)
    readBin(con, "integer", header$m, size = 4L, endian = "little")
}

# Part k of the weights in parts Wp, checked against its row of the
# manifest: the file must be there, of the size its lengths give, with the
# manifest's checksum (`verify`; a part just written in this session's
# temporary folder may skip it) and a header that says so. Gives its own
# points and, as dgCMatrix of n rows and a column for each of its points,
# its rows (R, where it has them) and its columns (C); `rows` FALSE skips
# reading R.
read_part <- function(Wp, k, rows = TRUE, verify = TRUE) {
    entry <- Wp$parts[k, ]
    path <- file.path(Wp$folder, entry$file)
    fail <- function(what, ...) {
        stopf("part %d of the weights in '%s' (%s) %s", k, Wp$folder, entry$file, sprintf(what, ...),
              class = "W")
    }
    if (!file.exists(path)) fail("is missing")
    sections <- Wp$sections
    expected <- part_bytes(entry$points, entry$links, entry$column_links, sections)
    size <- file.size(path)
    if (size < expected) fail("is truncated: %.0f bytes where %.0f are expected", size, expected)
    if (size > expected) fail("is longer than it should be: %.0f bytes where %.0f are expected", size, expected)
    if (verify && !identical(unname(tools::md5sum(path)), entry$checksum)) {
        fail("has been altered: its checksum is not the manifest's")
    }
    header <- read_part_header(path)
    if (is.null(header) || !identical(header, list(version = part_version, part = as.integer(k), n = Wp$n,
                                                   m = entry$points, sections = sections, links = entry$links,
                                                   column_links = entry$column_links))) {
        fail("has a header that is not this part's")
    }
    con <- file(path, "rb")
    on.exit(close(con))
    seek(con, header_bytes)
    m <- entry$points
    own <- readBin(con, "integer", m, size = 4L, endian = "little")
    if (m > 0L && (anyNA(own) || own[1L] < 1L || own[m] > Wp$n || is.unsorted(own, strictly = TRUE))) {
        fail("is damaged: its points are not increasing indices of W")
    }
    names <- Wp$names
    dimnames <- if (is.null(names)) list(NULL, NULL) else list(names, names[own])
    section <- function(links, keep) {
        p <- readBin(con, "integer", m + 1L, size = 4L, endian = "little")
        if (!keep) {
            seek(con, 12 * links, origin = "current")
            return(NULL)
        }
        i <- readBin(con, "integer", links, size = 4L, endian = "little")
        x <- readBin(con, "double", links, size = 8L, endian = "little")
        tryCatch(new("dgCMatrix", i = i, p = p, x = x, Dim = c(Wp$n, m), Dimnames = dimnames),
                 error = function(e) fail("is damaged: %s", conditionMessage(e)))
    }
    R <- if (sections == 3L) section(entry$links, rows)
    C <- section(entry$column_links, TRUE)
    list(rows = own, R = R, C = C)
}

# ---- The names of the points ------------------------------------------------

# Writes the names of the points to the folder, giving the file's checksum.
write_names <- function(folder, names) {
    path <- file.path(folder, names_file)
    write_whole(path, function(con) {
        writeBin(charToRaw(names_magic), con)
        writeBin(c(part_version, length(names)), con, size = 4L, endian = "little")
        writeBin(enc2utf8(as.character(names)), con)
    })
    unname(tools::md5sum(path))
}

# The n names of the points, from the folder, checked against the checksum.
read_names <- function(folder, n, checksum) {
    path <- file.path(folder, names_file)
    fail <- function(what) stopf("the names of the points in '%s' (%s) %s", folder, names_file, what, class = "W")
    if (!file.exists(path)) fail("are missing")
    if (!identical(unname(tools::md5sum(path)), checksum)) fail("have been altered: their checksum is not the manifest's")
    con <- file(path, "rb")
    on.exit(close(con))
    if (!identical(readBin(con, "raw", 8L), charToRaw(names_magic)) ||
        !identical(readBin(con, "integer", 2L, size = 4L, endian = "little"), c(part_version, n))) {
        fail("have a header that is not theirs")
    }
    names <- readBin(con, "character", n)
    if (length(names) != n || length(readBin(con, "raw", 1L))) fail("are not n names")
    Encoding(names) <- "UTF-8"
    names
}

# The own points of part k and the number of entries of each of its
# columns, read from its file without its entries (the first pass of the
# join of the parts into one dgCMatrix), its size checked.
read_part_counts <- function(Wp, k) {
    entry <- Wp$parts[k, ]
    path <- file.path(Wp$folder, entry$file)
    expected <- part_bytes(entry$points, entry$links, entry$column_links, Wp$sections)
    if (!isTRUE(file.size(path) == expected)) {
        stopf("part %d of the weights in '%s' (%s) is missing, or not of the size of its lengths", k, Wp$folder,
              entry$file, class = "W")
    }
    m <- entry$points
    con <- file(path, "rb")
    on.exit(close(con))
    seek(con, header_bytes)
    own <- readBin(con, "integer", m, size = 4L, endian = "little")
    if (Wp$sections == 3L) seek(con, 4 * (m + 1) + 12 * entry$links, origin = "current")
    list(rows = own, counts = diff(readBin(con, "integer", m + 1L, size = 4L, endian = "little")))
}
