# Peak memory of one call, in a fresh R process: the growth of the resident
# high-water mark over the resident size just before the call.
# Run by bench/results.R. Usage: Rscript bench/children/peak.R METHOD N K KIND
args <- commandArgs(trailingOnly = TRUE)
# bench/, of which this script is in a subfolder.
bench_dir <- dirname(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "helpers", "methods.R"))
name <- args[1]
n <- as.numeric(args[2])
k <- as.integer(args[3])
kind <- args[4]
load_method(name)
x <- bench_points(n, k)
t <- bench_threshold(k, kind)
invisible(gc())
# Reset the high-water mark to the current resident size (Linux).
try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
before <- vm_rss()
W <- methods[[name]](x, t)
cat(max(0, vm_hwm() - before), "\n")
