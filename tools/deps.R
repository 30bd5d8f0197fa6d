# Installs the R packages named on the command line that R cannot load yet.
# As root on Debian it takes the prebuilt r-cran-* packages first; whatever is
# still missing comes from CRAN, into the user's library when not root.
# Packages listed after "--optional" may fail to install without failing the
# run (spdep, for one, needs GDAL, GEOS and PROJ to build from source).
#
# While another apt-get or dpkg holds the package manager's lock, apt-get is
# tried again every 10 seconds for up to QUORVEX_LOCK_WAIT seconds (300 by
# default). A package that Debian has is never taken from CRAN instead
# because of the lock: CRAN's release may be newer than the one the machine
# is meant to have. The run ends by saying where each package it installed
# came from.
args <- commandArgs(trailingOnly = TRUE)
cut <- match("--optional", args, nomatch = length(args) + 1L)
required <- args[seq_len(cut - 1L)]
optional <- args[-seq_len(cut)]

have <- function(p) requireNamespace(p, quietly = TRUE)
missing <- Filter(Negate(have), c(required, optional))
if (length(missing) == 0L) quit(save = "no")

# Where each package came from, or why it did not come: one line a package.
sources <- character()

# apt-get with these arguments, tried again while the lock is held; TRUE when
# it succeeds. Its output is shown only when it fails.
lock_wait <- as.numeric(Sys.getenv("QUORVEX_LOCK_WAIT", "300"))
apt_get <- function(...) {
    deadline <- Sys.time() + lock_wait
    repeat {
        out <- suppressWarnings(system2("apt-get", c(...), stdout = TRUE, stderr = TRUE,
                                        env = "DEBIAN_FRONTEND=noninteractive"))
        status <- attr(out, "status")
        if (is.null(status) || status == 0L) return(TRUE)
        locked <- any(grepl("Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock", out))
        if (!locked) {
            message(paste(out, collapse = "\n"))
            return(FALSE)
        }
        if (Sys.time() >= deadline) {
            message(sprintf("apt-get %s: the package manager's lock is still held after %g seconds",
                            paste(c(...), collapse = " "), lock_wait))
            return(NA)
        }
        message("apt-get: waiting for the package manager's lock, held by another process")
        Sys.sleep(10)
    }
}

root <- identical(unname(Sys.info()[["effective_user"]]), "root")
# Packages that Debian has but that could not be installed from it while
# the lock was held.
held <- character()
if (root && nzchar(Sys.which("apt-get"))) {
    in_debian <- function(d) {
        length(suppressWarnings(system2("apt-cache", c("show", d), stdout = TRUE, stderr = FALSE))) > 0
    }
    debs <- setNames(paste0("r-cran-", tolower(missing)), missing)
    available <- vapply(debs, in_debian, logical(1))
    if (!all(available)) {
        # The package lists may be stale or absent: read them again.
        updated <- apt_get("update", "-qq")
        if (isTRUE(updated)) available <- vapply(debs, in_debian, logical(1))
        if (is.na(updated)) {
            # Debian may have them, for all this machine knows.
            held <- names(debs)[!available]
            for (p in held) sources[p] <- sprintf("%s: not installed, the package lists unread while the package manager's lock was held", p)
        }
    }
    for (p in setdiff(names(debs)[!available], held)) sources[p] <- sprintf("Debian has no %s", debs[[p]])
    if (any(available)) message("Installing from Debian: ", paste(debs[available], collapse = " "))
    for (p in names(debs)[available]) {
        done <- apt_get("install", "-y", "-qq", "--no-install-recommends", debs[[p]])
        if (is.na(done)) held <- c(held, p)
        sources[p] <- if (isTRUE(done) && have(p)) {
            sprintf("%s %s: Debian (%s)", p, utils::packageVersion(p), debs[[p]])
        } else if (is.na(done)) {
            sprintf("%s: not installed, the package manager's lock being held (Debian has %s)", p, debs[[p]])
        } else if (isTRUE(done)) {
            sprintf("%s installed, but R cannot load %s", debs[[p]], p)
        } else {
            sprintf("%s failed to install", debs[[p]])
        }
    }
    missing <- setdiff(Filter(Negate(have), missing), held)
}

if (length(missing)) {
    lib <- .libPaths()[1L]
    if (!root) {
        lib <- Sys.getenv("R_LIBS_USER")
        dir.create(lib, recursive = TRUE, showWarnings = FALSE)
        .libPaths(c(lib, .libPaths()))
    }
    message("Installing from CRAN into ", lib, ": ", paste(missing, collapse = " "))
    for (p in missing) {
        try(utils::install.packages(p, lib = lib, quiet = TRUE))
        # Why it came from CRAN, when Debian was tried first.
        why <- if (is.na(sources[p])) "" else sprintf(" (%s)", sources[p])
        sources[p] <- if (have(p)) {
            sprintf("%s %s: CRAN, into %s%s", p, utils::packageVersion(p), lib, why)
        } else {
            sprintf("%s: could not be installed from CRAN%s", p, why)
        }
    }
}
message("Where the packages came from:\n", paste0("  ", sources, collapse = "\n"))

absent <- Filter(Negate(have), required)
if (length(absent)) stop("could not install: ", paste(absent, collapse = ", "))
skipped <- Filter(Negate(have), optional)
if (length(skipped)) message("Not installed (optional): ", paste(skipped, collapse = ", "))
