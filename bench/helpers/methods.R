# The methods the benchmark compares, each a function(coords, threshold)
# returning the dense weights matrix (or, for the floor, a matrix of the same
# size).

methods <- list(
    quorvex = function(x, t) quorvex::rcpp_spatial_weights(x, t),

    # Allocating and writing an R matrix of the result's size once.
    floor = function(x, t) matrix(0, nrow(x), nrow(x)),

    literal = function(x, t) literal_spatial_weights(x, t),

    base = function(x, t) {
        d <- as.matrix(stats::dist(x))
        w <- 1 / d
        w[!(d > 0 & d <= t)] <- 0
        s <- rowSums(w)
        w / ifelse(s > 0, s, 1)
    },

    spdep = function(x, t) {
        nb <- spdep::dnearneigh(x, 0, t, bounds = c("GT", "LE"), use_kd_tree = FALSE)
        inverse <- lapply(spdep::nbdists(nb, x), function(d) 1 / d)
        lw <- suppressWarnings(spdep::nb2listw(nb, glist = inverse, style = "W", zero.policy = TRUE))
        spdep::listw2mat(lw)
    }
)

# The largest n each method is run at: the slow ones are kept to sizes that
# finish in seconds and fit in memory. spdep's search without a k-d tree is
# planar only.
max_n <- function(name, kind, k) {
    if (name == "spdep" && k != 2) return(0)
    limits <- switch(kind,
        sparse = c(quorvex = Inf, floor = Inf, literal = 10000, base = 5000, spdep = 5000),
        all = c(quorvex = Inf, floor = Inf, literal = 10000, base = 5000, spdep = 1000))
    limits[[name]]
}

# Uniform points in the unit square or cube, and a threshold that links
# about 3 % of the pairs (or all of them).
bench_points <- function(n, k) {
    set.seed(n + k)
    matrix(stats::runif(n * k), n, k)
}
bench_threshold <- function(k, kind) {
    if (kind == "all") return(Inf)
    # Share of pairs within distance t of uniform points in [0, 1]^k, small t:
    # pi t^2 in the square, 4/3 pi t^3 in the cube (edge effects aside).
    if (k == 2) 0.1 else 0.2
}

# n uniform points in the unit square from a seed, and the threshold that
# gives them about `k` neighbours each (edge effects aside).
uniform_points <- function(n, seed = 1) {
    set.seed(seed)
    matrix(stats::runif(2 * n), n, 2)
}
uniform_threshold <- function(n, k = 30) sqrt(k / (pi * n))

load_method <- function(name) {
    if (name == "literal") {
        # Compiled once, into a cache that every benchmark process shares.
        cache <- Sys.getenv("QUORVEX_BENCH_CACHE", file.path(tempdir(), "literal"))
        Rcpp::sourceCpp(file.path(bench_dir, "cpp", "literal.cpp"), env = globalenv(), cacheDir = cache)
    }
    if (name == "spdep") suppressPackageStartupMessages(loadNamespace("spdep"))
    if (name == "quorvex") loadNamespace("quorvex")
    invisible()
}

# spdep's weights list of W, style "W", by mat2listw() of whichever release
# is installed: from 1.3 on it takes zero.policy, refuses points without
# neighbours unless it is TRUE and warns of the sub-graphs; earlier releases
# have no such argument and warn of the points without neighbours.
spdep_mat2listw <- function(W) {
    if ("zero.policy" %in% names(formals(spdep::mat2listw))) {
        suppressWarnings(spdep::mat2listw(W, style = "W", zero.policy = TRUE))
    } else {
        suppressWarnings(spdep::mat2listw(W, style = "W"))
    }
}
# A weights list without what may differ where as_listw()'s and spdep's are
# the same list: the call, and what spdep keeps from 1.3 on, the neighbours'
# count of sub-graphs and the list's zero.policy.
comparable_listw <- function(lw) {
    attr(lw, "call") <- attr(lw, "zero.policy") <- NULL
    attr(lw$neighbours, "ncomp") <- NULL
    lw
}

# A memory figure of this process from /proc (Linux), in bytes: "VmHWM" is
# the peak resident size, "VmRSS" the current one.
vm_bytes <- function(field) {
    s <- readLines("/proc/self/status")
    as.numeric(gsub("[^0-9]", "", s[startsWith(s, field)])) * 1024
}
vm_hwm <- function() vm_bytes("VmHWM")
vm_rss <- function() vm_bytes("VmRSS")

# Compiles a harness of bench/cpp/ with Rcpp::sourceCpp, linked with the package's
# own shared library as installed and with its headers, so that it can call
# the weights module directly.
source_with_package <- function(file) {
    library_file <- system.file("libs", paste0("quorvex", .Platform$dynlib.ext), package = "quorvex")
    if (!nzchar(library_file)) stop("quorvex is not installed: run `make install` first")
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(file.path(dirname(bench_dir), "src"))),
               PKG_LIBS = shQuote(normalizePath(library_file)))
    Rcpp::sourceCpp(file.path(bench_dir, "cpp", file), env = globalenv(),
                    cacheDir = Sys.getenv("QUORVEX_BENCH_CACHE",
                                          file.path(tempdir(), sub("[.]cpp$", "", file))))
}

# The processor, as /proc/cpuinfo names it.
cpu_model <- function() {
    trimws(sub(".*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]))
}

# The first line of a report under its title: the script that made it, the
# day, the processor, R and the versions given ("spdep 1.2.7").
made_by <- function(script, versions = character()) {
    sprintf("Made by `%s` (`make bench`) on %s: %s, %s, one thread.", script, format(Sys.Date()),
            cpu_model(), paste(c(paste("R", getRversion()), versions), collapse = ", "))
}

# The time of each method against n, on log scales, a panel for each row of
# tables (kind, k), into a PNG file. timings: kind, k, n, method, seconds.
# The legend names the methods of its panel, bottom right, where the
# lines, which rise to the right, leave room.
plot_times <- function(timings, tables, method_names, file) {
    grDevices::png(file, width = 1800, height = 1500, res = 200)
    on.exit(grDevices::dev.off())
    graphics::par(mfrow = c(2, 2), mar = c(4, 4, 2.5, 1))
    colours <- c(quorvex = "#d7301f", floor = "grey40", literal = "#2b8cbe", base = "#31a354",
                 spdep = "#756bb1")
    for (r in seq_len(nrow(tables))) {
        tab <- timings[timings$kind == tables$kind[r] & timings$k == tables$k[r] & !is.na(timings$seconds), ]
        graphics::plot(range(tab$n), range(tab$seconds), log = "xy", type = "n",
                       xlab = "n (points)", ylab = "seconds (median)",
                       main = sprintf("k = %d, %s", tables$k[r],
                                      if (tables$kind[r] == "all") "threshold Inf" else "about 3 % of pairs linked"))
        shown <- intersect(method_names, tab$method)
        for (m in shown) {
            s <- tab[tab$method == m, ]
            graphics::lines(s$n, s$seconds, type = "b", pch = 19, col = colours[[m]],
                            lty = if (m == "floor") 2 else 1, lwd = if (m == "quorvex") 2.5 else 1.5)
        }
        graphics::legend("bottomright", legend = shown, col = colours[shown], lwd = 2, pch = 19,
                         lty = ifelse(shown == "floor", 2, 1), bty = "n", cex = 0.8)
    }
}

# The time an expression takes, after a collection of garbage, and its value.
timed_value <- function(expr) {
    invisible(gc())
    start <- bench::hires_time()
    value <- expr
    list(seconds = as.numeric(bench::hires_time() - start), value = value)
}

# Runs a script of bench/ in a fresh R process with these arguments and
# returns the numbers on the last line it prints.
child_figures <- function(script, ...) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(file.path(bench_dir, script), ...), stdout = TRUE)
    as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

# rgeoda's weights of the same W, read from a GWT file of its links (the
# weights of rgeoda 0.1.1 cannot be made empty and then filled).
geoda_weights <- function(W) {
    S <- methods::as(W, "CsparseMatrix")
    n <- nrow(S)
    file <- tempfile(fileext = ".gwt")
    on.exit(unlink(file))
    writeLines(sprintf("0 %d points id", n), file)
    links <- data.frame(i = S@i + 1L, j = rep.int(seq_len(n), diff(S@p)), w = sprintf("%.17g", S@x))
    utils::write.table(links, file, append = TRUE, quote = FALSE, row.names = FALSE, col.names = FALSE)
    rgeoda::read_gwt(file, as.character(seq_len(n)))
}

# A plan of `workers` workers of the given strategy, its workers started and
# the package loaded in each before any timing.
start_plan <- function(strategy, workers) {
    future::plan(strategy, workers = workers)
    invisible(future::value(lapply(seq_len(workers), function(i) {
        future::future(quorvex::rcpp_spatial_weights(matrix(0, 1, 1), 1), seed = NULL)
    })))
}
