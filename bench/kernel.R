# The kernel on warm memory, part of `make bench`: nanoseconds per entry of
# the installed package's spatial_weights_into and of a plain pass that
# computes each weight once and writes it once (bench/cpp/kernel.cpp, in two
# variants, the faster of which is the bound), all into one preallocated
# matrix, and the median of the per-round ratios. Writes bench/kernel.md,
# which results.md includes.
bench_dir <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "helpers", "methods.R"))

source_with_package("kernel.cpp")

rounds <- 11
cases <- expand.grid(n = c(2000, 5000), kind = c("sparse", "all"), k = 2:3, stringsAsFactors = FALSE)
rows <- list()
for (r in seq_len(nrow(cases))) {
    n <- cases$n[r]
    k <- cases$k[r]
    t <- bench_threshold(k, cases$kind[r])
    # About 20 million entries per timing, so that each lasts tens of milliseconds.
    calls <- max(1, round(2e7 / n^2))
    times <- kernel_times(bench_points(n, k), t, rounds, calls)
    if (!isTRUE(attr(times, "same_links"))) stop("the plain pass and the package disagree on the links")
    plain <- pmin(times$skip, times$straight)
    rows[[r]] <- data.frame(k = k, t = t, n = n, package = median(times$package),
                            skip = median(times$skip), straight = median(times$straight),
                            plain = median(plain), ratio = median(times$package / plain))
    message(sprintf("k = %d, t = %s, n = %d: package %.2f ns, plain %.2f ns, ratio %.2f",
                    k, format(t), n, rows[[r]]$package, rows[[r]]$plain, rows[[r]]$ratio))
}
tab <- do.call(rbind, rows)

lines <- c(
    "## The kernel on warm memory",
    "",
    sprintf("Made by `make bench` (`bench/kernel.R`) on %s. Nanoseconds per entry of the n-by-n result, medians of %d rounds;",
            format(Sys.Date()), rounds),
    "each round times repeated calls (about 20 million entries) of the package's `spatial_weights_into`, from its",
    "installed shared library, and then of two plain passes, all into one matrix allocated and written beforehand.",
    "A plain pass (`bench/cpp/kernel.cpp`, AVX2, nothing fused) computes each weight `1/sqrt(s)` with the link test",
    "`0 < s <= bound` once and writes it once, column by column, without row standardisation; one skips the roots of",
    "a pack of four sums that all fail the test, as the package does, the other does not. The faster of the two in",
    "each round is the lower bound of any schedule (\"plain\"); the ratio is the median of the per-round ratios.",
    "",
    "| k | t | n | package (ns/entry) | plain, skipping (ns/entry) | plain, not skipping (ns/entry) | plain | package / plain |",
    "|---|---|---|---|---|---|---|---|",
    sprintf("| %d | %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f |", tab$k, format(tab$t), tab$n, tab$package,
            tab$skip, tab$straight, tab$plain, tab$ratio),
    ""
)
writeLines(lines, file.path(bench_dir, "kernel.md"))
cat(lines, sep = "\n")
