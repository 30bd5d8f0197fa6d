# Gi*, local Geary's c, the bivariate local Moran's I and the local join
# counts under a future plan: the results of one process, with the work cut
# small so that a few hundred points make several pieces of several batches
# each.

test_that("Gi*, local Geary's c, the bivariate local Moran's I and the local join counts give one process's results under a plan", {
    skip_on_cran()
    skip_if_not_installed("future")
    skip_if(nzchar(Sys.getenv("QUORVEX_SANITIZE")), "the workers would run outside the sanitizer")
    skip_if(nzchar(Sys.getenv("QUORVEX_VALGRIND")), "the workers would run outside valgrind")
    set.seed(42)
    xy <- rbind(cbind(runif(100, 0, 0.2), runif(100, 0, 0.2)), cbind(runif(299), runif(299)), c(5, 5))
    W <- spatial_weights(xy, 0.12, sparse = TRUE)
    X <- data.frame(a = xy[, 1] + rnorm(400), b = rnorm(400)^2)
    old <- options(quorvex.local_batch = 99 * 4, quorvex.plan_work = 0)
    on.exit(options(old), add = TRUE)
    all_of <- function() {
        calls <- list(star = function() local_g(X$a, W, 99, star = TRUE),
                      share = function() local_g(X, W, 99, star = 0.4),
                      geary = function() local_geary(X, W, 99, p.adjust = "fdr"),
                      together = function() local_geary(X, W, 99, multivariate = TRUE),
                      bivariate = function() local_moran(X, W, 99, y = X$b),
                      joins = function() local_join_counts(X$a > 0.5, W, y = X$b > 1, nsim = 99))
        lapply(calls, function(f) {
            set.seed(7)
            list(res = f(), after = runif(1))
        })
    }
    expected <- all_of()
    old_plan <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(old_plan), add = TRUE)
    expect_identical(all_of(), expected)
})
