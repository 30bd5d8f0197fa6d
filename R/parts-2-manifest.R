# The manifest of W in parts (the nouns are those of the glossary in
# parts-0-build.R): the "weights_parts" object of the session, and the
# folder's text file it is written to and read from, field by field as
# typed values, never unserialised. weights_parts() opens a folder built
# before, collect_weights() joins its parts into the dgCMatrix W, and
# part_count() and read_part() (parts-1-files.R) are what the statistics
# on parts use.
#
# The manifest file, "manifest.txt", in lines of fields separated by tabs:
#   quorvex weights in parts
#   version      part_version
#   status       "complete", or "building" while its parts are built
#   points       n
#   threshold    the threshold in the coordinates' units (chord metres on
#                the sphere), as a hexadecimal double, so to the bit
#   described    the threshold as the user gave it, for print()
#   read         "plane" or "lon/lat"
#   sections     3 for parts with their rows and columns, 2 for columns
#   fingerprint  the sums of the finite coordinates along each axis
#   names        the checksum of names.bin, or "-" for points without names
#   parts        their number, then a header line and a line for each part:
#   file points links column_links checksum

manifest_file <- "manifest.txt"
manifest_title <- "quorvex weights in parts"
manifest_keys <- c("version", "status", "points", "threshold", "described", "read", "sections",
                   "fingerprint", "names", "parts")
manifest_columns <- c("file", "points", "links", "column_links", "checksum")

# A manifest of parts still to be built: `counts` their points.
new_manifest <- function(folder, n, names, threshold, described, sphere, sections, counts, fingerprint) {
    count <- length(counts)
    parts <- data.frame(file = part_file_name(seq_len(count)), points = as.integer(counts),
                        links = rep(NA_real_, count), column_links = rep(NA_real_, count),
                        checksum = rep(NA_character_, count), stringsAsFactors = FALSE)
    structure(list(n = as.integer(n), names = if (!is.null(names)) as.character(names), folder = folder,
                   parts = parts, threshold = threshold, described = described,
                   lonlat = isTRUE(sphere), sections = as.integer(sections), fingerprint = fingerprint,
                   version = part_version),
              class = "weights_parts")
}

# Writes the manifest of Wp, whose parts' table is `parts`, whole (as its
# parts are written), with the status `complete`; with names, their file
# too, the first time. Gives Wp with that table.
write_manifest <- function(Wp, parts, complete) {
    Wp$parts <- parts
    names_sum <- "-"
    if (!is.null(Wp$names)) {
        path <- file.path(Wp$folder, names_file)
        names_sum <- if (complete && file.exists(path)) unname(tools::md5sum(path)) else write_names(Wp$folder, Wp$names)
    }
    plain <- function(text) gsub("[\t\r\n]", " ", text)
    number <- function(v) ifelse(is.na(v), "NA", sprintf("%.0f", v))
    fields <- c(part_version, if (complete) "complete" else "building", Wp$n, sprintf("%a", Wp$threshold),
                plain(Wp$described), if (Wp$lonlat) "lon/lat" else "plane", Wp$sections, Wp$fingerprint,
                names_sum, nrow(parts))
    lines <- c(manifest_title, paste(manifest_keys, fields, sep = "\t"), paste(manifest_columns, collapse = "\t"),
               if (nrow(parts)) paste(parts$file, parts$points, number(parts$links), number(parts$column_links),
                                      ifelse(is.na(parts$checksum), "-", parts$checksum), sep = "\t"))
    write_whole(file.path(Wp$folder, manifest_file), function(con) writeLines(lines, con, useBytes = TRUE))
    Wp
}

# The manifest of the parts in `folder`, each field read as what it must
# be; with `partial`, that of a build not yet complete too (its parts not
# built have NA links and checksums).
read_manifest <- function(folder, partial = FALSE) {
    path <- file.path(folder, manifest_file)
    fail <- function(what, ...) {
        stopf("the manifest of the weights in parts in '%s' %s", folder, sprintf(what, ...), class = "W")
    }
    if (!file.exists(path)) fail("is missing: is it a folder of weights in parts?")
    lines <- readLines(path, warn = FALSE, encoding = "UTF-8")
    top <- length(manifest_keys) + 2L
    if (length(lines) < top || lines[1L] != manifest_title) fail("is not one")
    fields <- strsplit(lines[2:(top - 1L)], "\t", fixed = TRUE)
    if (!all(lengths(fields) == 2L) || !identical(vapply(fields, `[`, "", 1L), manifest_keys)) {
        fail("does not have its fields")
    }
    value <- setNames(vapply(fields, `[`, "", 2L), manifest_keys)
    whole <- function(key) {
        v <- suppressWarnings(as.numeric(value[[key]]))
        if (is.na(v) || v < 0 || v != round(v) || v > .Machine$integer.max) fail("has a wrong '%s'", key)
        as.integer(v)
    }
    if (whole("version") != part_version) fail("is of another version (%s)", value[["version"]])
    if (!value[["status"]] %in% c("complete", "building")) fail("has a wrong 'status'")
    if (value[["status"]] != "complete" && !partial) {
        fail("lists parts not yet built: finish the build with spatial_weights(..., parts = \"%s\", resume = TRUE)",
             folder)
    }
    threshold <- suppressWarnings(as.numeric(value[["threshold"]]))
    if (is.na(threshold) || threshold < 0) fail("has a wrong 'threshold'")
    if (!value[["read"]] %in% c("plane", "lon/lat")) fail("has a wrong 'read'")
    if (!whole("sections") %in% c(2L, 3L)) fail("has a wrong 'sections'")
    n <- whole("points")
    count <- whole("parts")
    if (length(lines) != top + count || lines[top] != paste(manifest_columns, collapse = "\t")) {
        fail("does not list its %d parts", count)
    }
    rows <- strsplit(lines[top + seq_len(count)], "\t", fixed = TRUE)
    if (!all(lengths(rows) == 5L)) fail("has a part's line without its five fields")
    column <- function(k) vapply(rows, `[`, "", k)
    files <- column(1L)
    outside <- !grepl(part_name_pattern, files)
    if (any(outside)) {
        fail("names a file that is not a part of its folder: %s", name_list(utils::head(files[outside], 3L)))
    }
    counts <- function(k, name) {
        v <- suppressWarnings(as.numeric(column(k)))
        bad <- (is.na(v) & (!partial | column(k) != "NA")) | (!is.na(v) & (v < 0 | v != round(v)))
        if (any(bad)) fail("has a wrong '%s' for part %d", name, which(bad)[1L])
        v
    }
    points <- counts(2L, "points")
    if (anyNA(points) || any(points > .Machine$integer.max) || sum(points) != n) {
        fail("has parts whose points do not add up to its %d points", n)
    }
    checksum <- column(5L)
    bad <- !grepl("^[0-9a-f]{32}$", checksum) & !(partial & checksum == "-")
    if (any(bad)) fail("has a wrong checksum for part %d", which(bad)[1L])
    checksum[checksum == "-"] <- NA_character_
    parts <- data.frame(file = files, points = as.integer(points), links = counts(3L, "links"),
                        column_links = counts(4L, "column_links"), checksum = checksum, stringsAsFactors = FALSE)
    names <- if (value[["names"]] != "-") {
        if (!grepl("^[0-9a-f]{32}$", value[["names"]])) fail("has a wrong checksum of its names")
        read_names(folder, n, value[["names"]])
    }
    described <- value[["described"]]
    Encoding(described) <- "UTF-8"
    structure(list(n = n, names = names, folder = normalizePath(folder), parts = parts, threshold = threshold,
                   described = described, lonlat = value[["read"]] == "lon/lat", sections = whole("sections"),
                   fingerprint = value[["fingerprint"]], version = part_version),
              class = "weights_parts")
}

# ---- What users call -----------------------------------------------------------

weights_parts <- function(folder) {
    if (!is.character(folder) || length(folder) != 1L || is.na(folder) || !dir.exists(folder)) {
        stopf("'folder' must be the path of a folder of weights in parts")
    }
    read_manifest(folder)
}

collect_weights <- function(Wp) {
    check_parts(Wp)
    join_parts(Wp)
}

print.weights_parts <- function(x, ...) {
    links <- sum(x$parts$links)
    cat(sprintf("Weights of %d points in %d %s, threshold %s (%s), %s links\n", x$n, nrow(x$parts),
                if (nrow(x$parts) == 1L) "part" else "parts", x$described,
                if (x$lonlat) "on longitude and latitude" else "plane coordinates",
                format(if (x$sections == 3L) links else sum(x$parts$column_links), big.mark = ",",
                       scientific = FALSE)))
    cat(sprintf("In %s: %s in all%s\n", x$folder,
                bytes_text(sum(part_bytes(x$parts$points, x$parts$links, x$parts$column_links, x$sections))),
                if (is.null(x$names)) "" else ", with the points' names"))
    shown <- utils::head(x$parts, 5L)
    cat(sprintf("  %s: %d points, %s links\n", shown$file, shown$points,
                format(if (x$sections == 3L) shown$links else shown$column_links, big.mark = ",",
                       scientific = FALSE)), sep = "")
    if (nrow(x$parts) > 5L) cat(sprintf("  and %d more parts\n", nrow(x$parts) - 5L))
    invisible(x)
}

part_count <- function(Wp) nrow(Wp$parts)

# ---- The join -------------------------------------------------------------------

# Stops unless Wp is weights in parts.
check_parts <- function(Wp) {
    if (!inherits(Wp, "weights_parts")) stopf("'Wp' must be weights in parts, as spatial_weights(parts = ) gives")
    invisible(Wp)
}

# The dgCMatrix W of weights in parts: the columns' counts of every part
# first, read without their entries, which give W's column offsets; then
# each part's columns are read, checked, and put at their places, one part
# at a time, so that W and one part are held at once. Stops past the link
# limit before anything large is made. `verify` as read_part() takes it.
join_parts <- function(Wp, verify = TRUE) {
    n <- Wp$n
    links <- sum(Wp$parts$column_links)
    if (links > tuning("link_limit")) stop_links(n, links)
    counts <- integer(n)
    for (k in seq_len(part_count(Wp))) {
        part <- read_part_counts(Wp, k)
        counts[part$rows] <- part$counts
    }
    p <- c(0L, cumsum(counts))
    counts <- NULL
    i <- integer(links)
    x <- numeric(links)
    for (k in seq_len(part_count(Wp))) {
        C <- read_part(Wp, k, rows = FALSE, verify = verify)
        at <- sequence(diff(C$C@p), from = p[C$rows] + 1L)
        i[at] <- C$C@i
        x[at] <- C$C@x
        C <- at <- NULL
    }
    dimnames <- if (is.null(Wp$names)) list(NULL, NULL) else list(Wp$names, Wp$names)
    new("dgCMatrix", i = i, p = p, x = x, Dim = c(n, n), Dimnames = dimnames)
}
