# Runs the test suite against the installed package and writes the totals
# ("N passed, N failed, N skipped") to the file named on the command line,
# build/test-summary by default. Exits non-zero when a test fails or errors.
library(testthat)
# Every failure counted and shown, not the first ten alone.
options(testthat.progress.max_fails = Inf)
results <- as.data.frame(test_dir("tests/testthat", package = "quorvex",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = ProgressReporter$new(show_praise = FALSE)))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
line <- sprintf("%d passed, %d failed, %d skipped", passed, failed, skipped)
out <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out)) out <- "build/test-summary"
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
writeLines(line, out)
cat(line, "\n")
if (failed > 0) quit(save = "no", status = 1)
