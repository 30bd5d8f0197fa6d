# The files of W in parts and their faults: a part altered byte by byte,
# truncated, lengthened or missing is refused with its name and what is
# wrong; a manifest that names a file outside its folder, or is damaged,
# is refused; a folder that holds parts is kept unless asked; a build
# resumed makes only the parts not there whole; a killed worker and an
# interrupt leave only whole parts.

skip_on_memcheck()

# Weights in parts of a few hundred points in a folder of their own.
small_parts <- function(n = 300, folder = tempfile("parts-test-"), ...) {
    set.seed(53)
    x <- matrix(runif(2 * n), ncol = 2)
    rownames(x) <- sprintf("s%d", seq_len(n))
    list(x = x, Wp = with_tuning(list(part_points = 60), spatial_weights(x, 0.1, parts = folder, ...)))
}

expect_part_error <- function(expr, pattern) expect_error(expr, pattern, class = "quorvex_error_W")

test_that("a part altered anywhere, byte by byte, is refused, and with it the join", {
    Wp <- small_parts()$Wp
    on.exit(unlink(Wp$folder, recursive = TRUE))
    path <- file.path(Wp$folder, "part-2.bin")
    bytes <- readBin(path, "raw", file.size(path))
    size <- length(bytes)
    # The magic, the version, the part, n, m, the links, a point, an offset,
    # a row, a weight and the last byte.
    m <- Wp$parts$points[2]
    for (at in unique(c(1, 9, 13, 17, 21, 29, 45, 45 + 4 * m, 45 + 8 * m + 8, size - 10, size))) {
        altered <- bytes
        altered[at] <- xor(altered[at], as.raw(0x5a))
        writeBin(altered, path)
        expect_part_error(quorvex:::read_part(Wp, 2L),
                          "^part 2 of the weights in '.*' \\(part-2.bin\\) has been altered: its checksum")
    }
    expect_part_error(collect_weights(Wp), "part 2 .* has been altered")
    writeBin(bytes, path)
    # Restored, it is read again.
    expect_length(quorvex:::read_part(Wp, 2L)$rows, m)
})

test_that("a part truncated, lengthened, missing or of another header is refused, saying which and why", {
    Wp <- small_parts()$Wp
    on.exit(unlink(Wp$folder, recursive = TRUE))
    path <- file.path(Wp$folder, "part-3.bin")
    bytes <- readBin(path, "raw", file.size(path))
    size <- length(bytes)
    other <- readBin(file.path(Wp$folder, "part-4.bin"), "raw", file.size(file.path(Wp$folder, "part-4.bin")))
    # Faults with the checksum of the file as it is (as a manifest written
    # with them would hold), and without.
    damaged_header <- bytes
    damaged_header[13] <- as.raw(4L)
    damaged_rows <- bytes
    damaged_rows[45:48] <- writeBin(Wp$n + 1L, raw(), size = 4L, endian = "little")
    cases <- list(
        list("truncated", bytes[-size], sprintf("is truncated: %d bytes where %d are expected", size - 1, size), FALSE),
        list("lengthened", c(bytes, as.raw(0)), sprintf("is longer than it should be: %d bytes", size + 1), FALSE),
        list("another part", other, "is (truncated|longer)|header that is not this part's", TRUE),
        list("another number", damaged_header, "has a header that is not this part's", TRUE),
        list("a point outside W", damaged_rows, "is damaged: its points are not increasing indices of W", TRUE))
    for (case in cases) {
        writeBin(case[[2]], path)
        faulty <- Wp
        if (case[[4]]) faulty$parts$checksum[3] <- unname(tools::md5sum(path))
        expect_part_error(quorvex:::read_part(faulty, 3L), paste0("^part 3 .*\\(part-3.bin\\) ", case[[3]]))
    }
    unlink(path)
    expect_part_error(quorvex:::read_part(Wp, 3L), "^part 3 .*\\(part-3.bin\\) is missing$")
    expect_part_error(collect_weights(Wp), "part 3 .*(is missing|not of the size)")
})

test_that("a manifest that names a file outside its folder, or is damaged, is refused", {
    Wp <- small_parts()$Wp
    on.exit(unlink(Wp$folder, recursive = TRUE))
    manifest <- file.path(Wp$folder, "manifest.txt")
    lines <- readLines(manifest)
    first <- grep("^part-1.bin\t", lines)
    edit <- function(pattern, replacement, at = seq_along(lines)) {
        changed <- lines
        changed[at] <- sub(pattern, replacement, changed[at])
        changed
    }
    cases <- list(
        list(edit("^part-1.bin", "../x", first), "names a file that is not a part of its folder: \\.\\./x"),
        list(edit("^part-1.bin", "/etc/passwd", first), "names a file that is not a part of its folder: /etc/passwd"),
        list(edit("^part-1.bin", "sub/part-1.bin", first), "names a file that is not a part of its folder: sub/part-1.bin"),
        list(edit("\t[0-9a-f]{32}$", "\tzz", first), "has a wrong checksum for part 1"),
        list(edit("^(part-1.bin\t)[0-9]+", "\\12", first), "has parts whose points do not add up to its 300 points"),
        list(edit("^points\t300", "points\tmany"), "has a wrong 'points'"),
        list(edit("^version\t1", "version\t9"), "is of another version \\(9\\)"),
        list(lines[-first], "does not list its [0-9]+ parts"),
        list(lines[-3], "does not have its fields"),
        list(c("something else", lines[-1]), "is not one"),
        list(edit("^status\tcomplete", "status\tbuilding"), "lists parts not yet built: finish the build"))
    for (case in cases) {
        writeLines(case[[1]], manifest)
        expect_error(weights_parts(Wp$folder), paste("^the manifest of the weights in parts in '.*'", case[[2]]),
                     class = "quorvex_error_W")
    }
    writeLines(lines, manifest)
    names <- file.path(Wp$folder, "names.bin")
    kept <- readBin(names, "raw", file.size(names))
    writeBin(c(kept[-length(kept)], charToRaw("x"), as.raw(0)), names)
    expect_error(weights_parts(Wp$folder), "the names of the points in .* have been altered", class = "quorvex_error_W")
    writeBin(kept, names)
    expect_identical(weights_parts(Wp$folder), Wp)
    unlink(manifest)
    expect_error(weights_parts(Wp$folder), "is missing: is it a folder of weights in parts", class = "quorvex_error_W")
})

test_that("a folder holding parts is refused unless asked to overwrite, and a resumed build makes only what is missing", {
    built <- small_parts()
    Wp <- built$Wp
    x <- built$x
    folder <- Wp$folder
    on.exit(unlink(folder, recursive = TRUE))
    again <- function(...) with_tuning(list(part_points = 60), spatial_weights(x, 0.1, parts = folder, ...))
    expect_error(again(), "holds parts already .*: give overwrite = TRUE", class = "quorvex_error_argument")
    expect_error(with_tuning(list(part_points = 60), spatial_weights(x, 0.2, parts = folder, resume = TRUE)),
                 "holds parts of other weights", class = "quorvex_error_argument")
    expect_error(with_tuning(list(part_points = 60), spatial_weights(x[, 2:1], 0.1, parts = folder, resume = TRUE)),
                 "holds parts of other weights", class = "quorvex_error_argument")
    # Part 2 gone, part 4 cut short, part 5 of another build's rows: the
    # others are kept as they are.
    files <- file.path(folder, Wp$parts$file)
    unlink(files[2])
    writeBin(readBin(files[4], "raw", 100), files[4])
    file.copy(files[6], files[5], overwrite = TRUE)
    before <- file.mtime(files)
    Sys.sleep(0.05)
    resumed <- again(resume = TRUE)
    expect_identical(resumed, Wp)
    rebuilt <- file.mtime(files) != before
    expect_identical(which(rebuilt | is.na(rebuilt)), c(2L, 4L, 5L))
    W <- spatial_weights(x, 0.1, sparse = TRUE)
    expect_identical(collect_weights(resumed), W)
    # Resumed with nothing missing, nothing is built.
    before <- file.mtime(files)
    expect_identical(again(resume = TRUE), Wp)
    expect_identical(file.mtime(files), before)
    # Overwritten with other parts, none of the old ones is left.
    other <- with_tuning(list(part_points = 100), spatial_weights(x, 0.1, parts = folder, overwrite = TRUE))
    expect_lt(quorvex:::part_count(other), quorvex:::part_count(Wp))
    expect_setequal(list.files(folder), c("manifest.txt", "names.bin", other$parts$file))
    expect_identical(collect_weights(other), W)
})

test_that("a part being written when an interrupt comes leaves no temporary file", {
    skip_unless_signals()
    folder <- tempfile("parts-test-")
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE))
    path <- file.path(folder, "part-1.bin")
    caught <- FALSE
    tryCatch(quorvex:::write_whole(path, function(con) {
        writeBin(raw(1000), con)
        tools::pskill(Sys.getpid(), tools::SIGINT)
        Sys.sleep(5)
    }), interrupt = function(e) caught <<- TRUE)
    expect_true(caught)
    expect_length(list.files(folder, all.files = TRUE, no.. = TRUE), 0L)
})

test_that("a worker killed in the middle of a build: its error reaches the user, whole parts stay, and resume finishes", {
    skip_on_cran()
    skip_if_not_installed("future")
    skip_unless_signals(child = TRUE)
    folder <- tempfile("parts-test-")
    on.exit(unlink(folder, recursive = TRUE))
    # Both workers are killed once the first part is in the folder, which
    # holds a temporary file as a writer killed before would have left.
    out <- run_child(c(
        sprintf("folder <- %s", deparse(folder)),
        "future::plan(future::multisession, workers = 2)",
        "pids <- unlist(future::value(lapply(1:2, function(i) future::future(Sys.getpid()))))",
        "set.seed(59)",
        "x <- matrix(runif(2 * 20000), ncol = 2)",
        "options(quorvex.part_points = 400)",
        "dir.create(folder)",
        "writeBin(raw(10), file.path(folder, '.part-2.bin.99-x.partial'))",
        paste0("system(sprintf('(while [ ! -e %s ]; do sleep 0.005; done; kill -9 %s) >/dev/null 2>&1 &', ",
               "file.path(folder, 'part-1.bin'), paste(pids, collapse = ' ')))"),
        "r <- tryCatch(spatial_weights(x, 0.01, parts = folder), error = function(e) e)",
        "cat('class:', class(r)[1], '\\n')",
        "files <- list.files(folder, all.files = TRUE, no.. = TRUE)",
        "cat('files:', files, '\\n')",
        "future::plan(future::sequential)",
        "kept <- list.files(folder, '^part-')",
        "before <- file.mtime(file.path(folder, kept))",
        "Wp <- spatial_weights(x, 0.01, parts = folder, resume = TRUE)",
        "cat('kept:', length(kept), 'of', nrow(Wp$parts), '\\n')",
        "cat('untouched:', identical(file.mtime(file.path(folder, kept)), before), '\\n')",
        "cat('identical:', identical(collect_weights(Wp), spatial_weights(x, 0.01, sparse = TRUE)), '\\n')"))
    expect_true(any(out == "class: FutureError "), info = paste(out, collapse = "\n"))
    files <- strsplit(sub("^files: ", "", grep("^files:", out, value = TRUE)), " ")[[1]]
    expect_true(all(grepl("^(manifest.txt|part-[0-9]+\\.bin)$", files)), info = paste(files, collapse = " "))
    counts <- as.integer(regmatches(grep("^kept:", out, value = TRUE), gregexpr("[0-9]+", grep("^kept:", out, value = TRUE)))[[1]])
    expect_gte(counts[1], 1L)
    expect_lt(counts[1], counts[2])
    expect_true(any(out == "untouched: TRUE "))
    expect_true(any(out == "identical: TRUE "))
})
