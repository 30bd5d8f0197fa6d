# Weights lists and spatial regression: as_listw() against spdep's
# mat2listw() at n = 5000, the memory of both forms at n = 20000 and of
# spatial_weights() with names, and spatialreg's lagsarlm() on the symmetric
# form against spdep's own list and against the LU method that mat2listw()'s
# list leaves. Writes bench/listw.md.
# Usage: Rscript bench/listw.R               (the whole benchmark)
#        Rscript bench/listw.R peak WHAT N   (one fresh-process measurement)
args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "helpers", "methods.R"))
suppressPackageStartupMessages(library(quorvex))
threshold <- bench_threshold(2, "sparse")

# One call in this fresh process: the growth of the peak resident memory
# over the resident size before the call, and the size the call's result
# keeps (resident after it, collected, over before).
if (length(args) == 3L && args[1] == "peak") {
    n <- as.numeric(args[3])
    x <- bench_points(n, 2)
    rownames(x) <- sprintf("p%05d", seq_len(n))
    W <- if (args[2] != "names") spatial_weights(x, threshold)
    invisible(gc())
    writeLines("5", "/proc/self/clear_refs")
    before <- vm_rss()
    seconds <- system.time(result <- switch(args[2],
        names = spatial_weights(x, threshold),
        default = as_listw(W),
        symmetric = as_listw(W, symmetric = TRUE)))[["elapsed"]]
    peak <- vm_hwm()
    invisible(gc())
    cat(peak - before, vm_rss() - before, seconds, "\n")
    quit(save = "no")
}

have <- function(p) requireNamespace(p, quietly = TRUE)
if (!have("spdep")) stop("bench/listw.R compares with spdep, which is not installed")
suppressPackageStartupMessages(invisible(loadNamespace("spdep")))

med <- function(v) stats::median(v)

# ---- as_listw() against mat2listw(), n = 5000 ------------------------------

n <- 5000
x <- bench_points(n, 2)
W <- spatial_weights(x, threshold)
reps <- 5
conv <- matrix(NA_real_, reps, 3, dimnames = list(NULL, c("default", "symmetric", "mat2listw")))
for (r in seq_len(reps)) {
    ours <- timed_value(as_listw(W))
    sym <- timed_value(as_listw(W, symmetric = TRUE))
    theirs <- timed_value(spdep_mat2listw(W))
    stopifnot(identical(comparable_listw(ours$value), comparable_listw(theirs$value)))
    conv[r, ] <- c(ours$seconds, sym$seconds, theirs$seconds)
}
links <- sum(spdep::card(ours$value$neighbours))
message(sprintf("as_listw %.3f s, symmetric %.3f s, mat2listw %.2f s", med(conv[, 1]), med(conv[, 2]),
                med(conv[, 3])))

# ---- memory, fresh processes -----------------------------------------------

peak <- function(what, n) child_figures("listw.R", "peak", what, n)
memory <- lapply(c(default = "default", symmetric = "symmetric"), function(w) peak(w, 20000))
named <- lapply(c(10000, 20000), function(n) c(n = n, peak("names", n)))

# ---- spatialreg: lagsarlm() at n = 5000, about 14 links a point -----------

regression <- NULL
if (have("spatialreg")) {
    suppressPackageStartupMessages(invisible(loadNamespace("spatialreg")))
    t14 <- sqrt(14 / (pi * n))
    set.seed(14)
    data <- data.frame(x1 = stats::rnorm(n), x2 = x[, 1])
    W14 <- spatial_weights(x, t14)
    # y = (I - 0.5 W)^-1 e, as the sum of the series.
    e <- 1 + data$x1 + 2 * data$x2 + stats::rnorm(n)
    data$y <- e
    for (i in 1:60) data$y <- e + 0.5 * drop(W14 %*% data$y)
    nb <- spdep::dnearneigh(x, 0, t14, bounds = c("GT", "LE"))
    own <- suppressWarnings(spdep::nb2listw(nb, glist = lapply(spdep::nbdists(nb, x), function(d) 1 / d),
                                            style = "W", zero.policy = TRUE))
    sym <- as_listw(W14, symmetric = TRUE)
    plain <- spdep_mat2listw(W14)
    fit <- function(lw, method) spatialreg::lagsarlm(y ~ x1 + x2, data = data, listw = lw, method = method,
                                                     zero.policy = TRUE)
    fits <- matrix(NA_real_, 3, 3, dimnames = list(NULL, c("symmetric", "own", "lu")))
    rho <- fits
    for (r in 1:3) {
        a <- timed_value(fit(sym, "Matrix"))
        b <- timed_value(fit(own, "Matrix"))
        c <- timed_value(fit(plain, "LU"))
        fits[r, ] <- c(a$seconds, b$seconds, c$seconds)
        rho[r, ] <- c(a$value$rho, b$value$rho, c$value$rho)
    }
    regression <- list(fits = fits, rho = rho[1, ], links = mean(spdep::card(nb)))
    message(sprintf("lagsarlm: Matrix on as_listw(symmetric) %.3f s, on spdep's list %.3f s, LU on mat2listw %.3f s",
                    med(fits[, 1]), med(fits[, 2]), med(fits[, 3])))
}

# ---- listw.md -----------------------------------------------------------------

mb <- function(b) sprintf("%.0f MB", b / 1e6)
lines <- c(
    "# Weights lists",
    "",
    made_by("bench/listw.R", paste("spdep", utils::packageVersion("spdep"))),
    sprintf("Uniform random points in the unit square, threshold %g (about 3 %% of the pairs linked).", threshold),
    "",
    sprintf("## `as_listw(W)` against `spdep::mat2listw(W, style = \"W\")`, n = %d, %d links", n, links),
    "",
    sprintf("Medians of %d rounds; in each, the three calls in turn on the same W, and the two lists checked", reps),
    "`identical()` but for their call. The ratio is the median of the rounds' ratios.",
    "",
    "| `as_listw(W)` | `as_listw(W, symmetric = TRUE)` | `mat2listw(W)` | mat2listw / as_listw | mat2listw / symmetric |",
    "|---|---|---|---|---|",
    sprintf("| %.3f s | %.3f s | %.2f s | %.1f | %.1f |", med(conv[, 1]), med(conv[, 2]), med(conv[, 3]),
            med(conv[, 3] / conv[, 1]), med(conv[, 3] / conv[, 2])),
    "",
    "## Memory, n = 20000, in a fresh R process",
    "",
    "Growth of the peak resident memory (`VmHWM`) during the call over the resident size before it (which",
    "holds W, 3200 MB), the part of it that the result keeps (resident after the call, collected), and the rest:",
    "what the call needs beyond W and its result.",
    "",
    "| call | growth during the call | kept by the result | beyond W and the result | time |",
    "|---|---|---|---|---|",
    vapply(names(memory), function(w) {
        m <- memory[[w]]
        sprintf("| `as_listw(W%s)` | %s | %s | %s (%.2f W) | %.2f s |", if (w == "symmetric") ", symmetric = TRUE" else "",
                mb(m[1]), mb(m[2]), mb(m[1] - m[2]), (m[1] - m[2]) / (8 * 20000^2), m[3])
    }, ""),
    "",
    "## `spatial_weights()` with names",
    "",
    "Points with row names, so that the result gets dimnames; growth of the peak resident memory during the",
    "call over the result's size of 8 n^2 bytes.",
    "",
    "| n | result | growth during the call | over the result |",
    "|---|---|---|---|",
    vapply(named, function(m) sprintf("| %d | %s | %s | %.3f |", m[["n"]], mb(8 * m[["n"]]^2), mb(m[2]),
                                      m[2] / (8 * m[["n"]]^2)), ""),
    ""
)
if (!is.null(regression)) {
    f <- regression$fits
    lines <- c(lines,
        sprintf("## `spatialreg::lagsarlm()`, n = %d, %.1f links a point on average", n, regression$links),
        "",
        "`y ~ x1 + x2` with y simulated from a lag model (rho = 0.5) on the same W; medians of 3 rounds, the",
        "three fits in turn in each. \"Matrix\" needs symmetric general weights: the list of",
        "`as_listw(W, symmetric = TRUE)` or spdep's own `dnearneigh()` + `nbdists()` + `nb2listw()`; on",
        "`mat2listw(W)` it is refused, and the sparse LU is the exact method left.",
        "",
        "| method and list | time | rho | time over \"Matrix\" on as_listw(W, symmetric = TRUE) |",
        "|---|---|---|---|",
        sprintf("| \"Matrix\", `as_listw(W, symmetric = TRUE)` | %.3f s | %.10f | 1 |", med(f[, 1]), regression$rho[1]),
        sprintf("| \"Matrix\", spdep's own list | %.3f s | %.10f | %.2f |", med(f[, 2]), regression$rho[2],
                med(f[, 2] / f[, 1])),
        sprintf("| \"LU\", `mat2listw(W)` | %.3f s | %.10f | %.2f |", med(f[, 3]), regression$rho[3],
                med(f[, 3] / f[, 1])),
        "")
}
writeLines(lines, file.path(bench_dir, "listw.md"))
cat(lines, sep = "\n")
