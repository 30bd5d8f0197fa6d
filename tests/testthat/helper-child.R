# Runs R code in a fresh R process that loads this copy of the package,
# optionally under a virtual-memory limit (in kB), and returns what it printed.
# The code can call rss(): the child's resident memory in bytes, after a
# garbage collection (or, with rss(FALSE), as it is).
run_child <- function(code, vmem_kb = NULL) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    preamble <- c(
        "suppressMessages(library(quorvex))",
        "rss <- function(collect = TRUE) {",
        "    if (collect) invisible(gc())",
        "    s <- readLines('/proc/self/status')",
        "    as.numeric(gsub('[^0-9]', '', s[startsWith(s, 'VmRSS')])) * 1024",
        "}")
    writeLines(c(preamble, code), script)
    rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
    command <- paste(rscript, "--vanilla", shQuote(script), "2>&1")
    if (!is.null(vmem_kb)) command <- paste("ulimit -v", format(vmem_kb, scientific = FALSE), "&&", command)
    old <- Sys.getenv("R_LIBS", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old), add = TRUE)
    Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
    out <- suppressWarnings(system2("bash", c("-c", shQuote(command)),
                                    stdout = TRUE, stderr = TRUE))
    structure(out, status = attr(out, "status") %||% 0L)
}

skip_unless_memory_limits <- function() {
    skip_on_cran()
    skip_on_os(c("windows", "mac", "solaris"))
    skip_if(nzchar(Sys.getenv("QUORVEX_SANITIZE")), "address space is reserved by the sanitizer")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "the child would run outside valgrind")
    skip_if(Sys.which("bash") == "", "no bash for ulimit")
}

# Tests that send SIGINT from a background shell, and time it with GNU date.
# A child that should run under the sanitizers or valgrind would not.
skip_unless_signals <- function(child = FALSE) {
    skip_on_cran()
    skip_on_os(c("windows", "mac", "solaris"))
    if (child) {
        skip_if(nzchar(Sys.getenv("QUORVEX_SANITIZE")), "the child's timings would be the sanitizer's")
        skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "the child would run outside valgrind")
    }
}

`%||%` <- function(a, b) if (is.null(a)) b else a
