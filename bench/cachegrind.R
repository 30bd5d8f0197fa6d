# Instructions and simulated cache misses per entry of each sweep of the
# package's kernel and of the plain passes (bench/cpp/kernel.cpp), from
# valgrind's cachegrind, run by hand for bench/profile.md:
#   R_LIBS=build/lib Rscript bench/cachegrind.R [SIZES]
# Each case is one R process under cachegrind running kernel_times() for one
# round of one call, so each function below runs three times (a warm-up, the
# round, the check of the links); the counts are divided accordingly. The
# simulated last level is either the 1 MB L2 of a core or the 32 MB L3.
# Four runs at a time.
# Rscript names this file with --file=, R -f (under valgrind) with -f.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
if (!length(script)) script <- commandArgs()[match("-f", commandArgs()) + 1]
bench_dir <- normalizePath(dirname(script))
source(file.path(bench_dir, "helpers", "methods.R"))
args <- commandArgs(trailingOnly = TRUE)

library_file <- system.file("libs", paste0("quorvex", .Platform$dynlib.ext), package = "quorvex")
if (!nzchar(library_file)) stop("quorvex is not installed: run `make install` first")
Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(file.path(dirname(bench_dir), "src"))),
           PKG_LIBS = shQuote(normalizePath(library_file)))
cache <- Sys.getenv("QUORVEX_BENCH_CACHE", file.path(tempdir(), "kernel"))
Sys.setenv(QUORVEX_BENCH_CACHE = cache)
Rcpp::sourceCpp(file.path(bench_dir, "cpp", "kernel.cpp"), env = globalenv(), cacheDir = cache)

if (length(args) && args[1] == "child") {
    n <- as.numeric(args[2])
    k <- as.integer(args[3])
    kernel_times(bench_points(n, k), bench_threshold(k, args[4]), 1, 1)
    quit(save = "no")
}

sizes <- if (length(args)) as.numeric(strsplit(args[1], ",")[[1]]) else c(2000, 5000)
levels <- c(L2 = "--LL=1048576,8,64", L3 = "--LL=33554432,16,64")
# The write sweep is inlined into weights<K>, with the few operations between the sweeps.
functions <- c(row_sums = "avx2::row_sums<", write = "avx2::weights<",
               plain_skip = "plain_pass<(2|3), true>", plain = "plain_pass<(2|3), false>")
# One valgrind run per case, a few at a time.
cases <- expand.grid(level = names(levels), kind = c("sparse", "all"), k = 2:3, n = sizes, stringsAsFactors = FALSE)
run_case <- function(r) {
    n <- cases$n[r]
    k <- cases$k[r]
    kind <- cases$kind[r]
    level <- cases$level[r]
    out <- tempfile(fileext = ".cg")
    status <- system2(file.path(R.home("bin"), "R"),
                      c("--vanilla", "--slave", "-d", shQuote(paste(
                          "valgrind --tool=cachegrind --cache-sim=yes --D1=32768,8,64", levels[[level]],
                          paste0("--cachegrind-out-file=", out))),
                        "-f", shQuote(file.path(bench_dir, "cachegrind.R")), "--args", "child", n, k, kind),
                      stdout = FALSE, stderr = FALSE)
    if (status != 0) stop("cachegrind run failed: n = ", n, ", k = ", k, ", ", kind)
    report <- system2("cg_annotate", c("--show=Ir,Dr,D1mr,DLmr,Dw,D1mw,DLmw", "--threshold=0", "--auto=no", out),
                      stdout = TRUE)
    unlink(out)
    rows <- list()
    for (f in names(functions)) {
        hit <- grep(functions[[f]], report, value = TRUE)
        if (!length(hit)) next
        # Each count may be followed by its share, "(12.34%)".
        hit <- gsub("\\([^)]*\\)", " ", hit)
        counts <- t(sapply(strsplit(trimws(hit), " +"), function(v) as.numeric(gsub(",", "", v[1:7]))))
        per_entry <- colSums(counts) / (3 * n^2)
        rows[[length(rows) + 1]] <- data.frame(n = n, k = k, t = bench_threshold(k, kind), level = level,
                                               sweep = f, Ir = per_entry[1], Dr = per_entry[2], D1mr = per_entry[3],
                                               LLmr = per_entry[4], Dw = per_entry[5], D1mw = per_entry[6],
                                               LLmw = per_entry[7])
    }
    message(sprintf("n = %d, k = %d, %s, %s done", n, k, kind, level))
    do.call(rbind, rows)
}
rows <- parallel::mclapply(seq_len(nrow(cases)), run_case, mc.cores = 4, mc.preschedule = FALSE)
tab <- do.call(rbind, rows)
saveRDS(tab, file.path(tempdir(), "cachegrind.rds"))
cat("| n | k | t | last level | sweep | instructions | reads | D1 read misses | LL read misses | writes | D1 write misses | LL write misses |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
    with(tab[i, ], cat(sprintf("| %d | %d | %s | %s | %s | %.2f | %.2f | %.3f | %.3f | %.2f | %.3f | %.3f |\n",
                               n, k, format(t), level, sweep, Ir, Dr, D1mr, LLmr, Dw, D1mw, LLmw)))
}
