# Installs the R packages named on the command line that R cannot load yet.
# As root on Debian it takes the prebuilt r-cran-* packages first; whatever is
# still missing comes from CRAN, into the user's library when not root.
# Packages listed after "--optional" may fail to install without failing the
# run (spdep, for one, needs GDAL, GEOS and PROJ to build from source).
args <- commandArgs(trailingOnly = TRUE)
cut <- match("--optional", args, nomatch = length(args) + 1L)
required <- args[seq_len(cut - 1L)]
optional <- args[-seq_len(cut)]

have <- function(p) requireNamespace(p, quietly = TRUE)
missing <- Filter(Negate(have), c(required, optional))
if (length(missing) == 0L) quit(save = "no")

root <- identical(unname(Sys.info()[["effective_user"]]), "root")
if (root && nzchar(Sys.which("apt-get"))) {
    debs <- paste0("r-cran-", tolower(missing))
    available <- debs[vapply(debs, function(d) {
        length(suppressWarnings(system2("apt-cache", c("show", d), stdout = TRUE, stderr = FALSE))) > 0
    }, logical(1))]
    if (length(available) < length(debs)) {
        system2("apt-get", c("update", "-qq"))
        available <- debs
    }
    message("Installing from Debian: ", paste(available, collapse = " "))
    for (d in available) {
        system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", d),
                env = "DEBIAN_FRONTEND=noninteractive")
    }
    missing <- Filter(Negate(have), missing)
}

if (length(missing)) {
    lib <- .libPaths()[1L]
    if (!root) {
        lib <- Sys.getenv("R_LIBS_USER")
        dir.create(lib, recursive = TRUE, showWarnings = FALSE)
        .libPaths(c(lib, .libPaths()))
    }
    message("Installing from CRAN into ", lib, ": ", paste(missing, collapse = " "))
    for (p in missing) try(utils::install.packages(p, lib = lib, quiet = TRUE))
}

absent <- Filter(Negate(have), required)
if (length(absent)) stop("could not install: ", paste(absent, collapse = ", "))
skipped <- Filter(Negate(have), optional)
if (length(skipped)) message("Not installed (optional): ", paste(skipped, collapse = ", "))
