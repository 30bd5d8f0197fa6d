# Runs the test suite against the installed package and writes the totals to
# build/test-summary ("N passed, N failed, N skipped"). Exits non-zero when a
# test fails or errors.
library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "quorvex",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = ProgressReporter$new(show_praise = FALSE)))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
line <- sprintf("%d passed, %d failed, %d skipped", passed, failed, skipped)
dir.create("build", showWarnings = FALSE)
writeLines(line, "build/test-summary")
cat(line, "\n")
if (failed > 0) quit(save = "no", status = 1)
