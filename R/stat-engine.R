# The engine of the global tests: W prepared once for any number of
# variables, the sums over each batch of variables that the moments take,
# on a worker of a future plan or in this process, and the results. The
# variables are read by stat-inputs.R, W taken and checked by
# stat-weights.R.
#
# Nouns:
# - variable: a column of x (a vector is one variable);
# - batch: the variables taken at once (feature_batches());
# - W*: W with each row that has neighbours divided by its sum;
# - prepared W: the points with neighbours, the column sums of W*, the
#   constants S1 and S2, and a function that gives the quadratic forms
#   z'W*z of the columns of a matrix z: all that Moran's I and Geary's C
#   need;
# - path: how W is prepared, dense (from W itself, by matrix products and
#   tiles) or sparse (from one compressed sparse copy).

# The share of W's entries up to which the tests use the sparse copy: at
# n = 20000 that path then needs at most half of W's size beyond W
# (bench/moran.md), and it is faster at every density below it.
sparse_share <- 1 / 12

# W's non-zero entries, estimated from about 2^18 of its entries in whole
# columns (at least 16 of them), spread over the matrix by the golden ratio.
sampled_entries <- function(W) {
    n <- nrow(W)
    count <- min(n, max(16L, 2^18 %/% n))
    columns <- unique(as.integer((seq_len(count) * 0.6180339887498949) %% 1 * n) + 1L)
    sum(W[, columns, drop = FALSE] != 0, na.rm = TRUE) / length(columns) * n
}

# The compressed sparse copy of W that the global tests work from, or NULL
# for the dense path: always a copy for a sparse matrix of the Matrix
# package (its dense ones arrive as base R matrices, see as_base_dense());
# for a dense W, when its share of non-zero entries is at most sparse_share,
# estimated first and then counted in the copy. `path` forces either path
# on a base R W.
global_sparse_copy <- function(W, path = NULL) {
    if (!is.matrix(W) || identical(path, "sparse")) return(as_sparse(W))
    if (identical(path, "dense")) return(NULL)
    limit <- sparse_share * as.numeric(nrow(W))^2
    if (sampled_entries(W) > limit) return(NULL)
    S <- as_sparse(W)
    if (length(S@x) > limit) NULL else S
}

dense_quadratic_forms <- function(W, d) function(Z) colSums(Z * (d * (W %*% Z)))

# S1 = sum over i, j of (W*[i, j] + W*[j, i])^2 / 2, with W*[i, j] =
# W[i, j] d[i], over square tiles: an off-diagonal pair of tiles (I, J) and
# (J, I) gives sum(Z^2), with Z = W*[I, J] + t(W*[J, I]), and a diagonal
# tile half of that. A tile holds at most 256 x 256 entries and a sixteenth
# of W; a step allocates seven.
dense_s1 <- function(W, d) {
    n <- nrow(W)
    size <- min(256L, (n + 3L) %/% 4L)
    tiles <- lapply(seq.int(1L, n, by = size), function(s) s:min(s + size - 1L, n))
    # Left to R, the tiles of one call would pile up to 0.45 W at n = 20000,
    # and to more than W at n = 2000; they are young objects, collected
    # after every quarter of W's size (or every MB).
    pace <- garbage_pacer(max(2 * n^2, 2^20))
    s1 <- 0
    for (i in seq_along(tiles)) {
        I <- tiles[[i]]
        for (j in i:length(tiles)) {
            J <- tiles[[j]]
            s1 <- s1 + sum((W[I, J, drop = FALSE] * d[I] + base::t(W[J, I, drop = FALSE] * d[J]))^2) /
                (if (i == j) 2 else 1)
            pace(56 * length(I) * length(J))
        }
    }
    s1
}

# The dense path, from the prologue's `w` (prepare_weights()): the row sums
# came with W Z in one matrix product, the column sums of W* come from
# another, and S1 by tiles.
prepare_global_dense <- function(w, Z) {
    W <- w$W
    d <- w$d
    column_sums <- drop(crossprod(W, d))
    list(linked = w$linked, d = d, m = w$m,
         S1 = dense_s1(W, d),
         S2 = sum((w$linked + column_sums)^2),
         column_sums = column_sums,
         first = colSums(Z * (d * w$WZ)),
         quad = dense_quadratic_forms(W, d),
         entries = as.numeric(nrow(W))^2)
}

# The product of a sparse and a dense matrix is one of Matrix's dense
# matrices, whose values serve without a copy.
sparse_quadratic_forms <- function(M) {
    function(Z) {
        P <- M %*% Z
        colSums(Z * if (isS4(P)) P@x else P)
    }
}

# The upper triangle of a square sparse A, its diagonal halved. Within a
# column of the triangle the rows increase, so that a diagonal entry is the
# column's last.
upper_half <- function(A) {
    U <- triu(A)
    last <- U@p[-1L]
    filled <- last > U@p[-length(U@p)]
    last <- last[filled]
    diagonal <- last[U@i[last] == which(filled) - 1L]
    x <- U@x
    x[diagonal] <- x[diagonal] / 2
    new("dgCMatrix", i = U@i, p = U@p, x = x, Dim = U@Dim)
}

# The sum of A[i, j] B[i, j] over the entries that both store. Within a
# run of columns, the positions j n + i of the entries of a matrix
# compressed by columns increase, so that findInterval() pairs them; runs
# of about match_entries entries keep the memory this takes small.
matched_products <- function(A, B) {
    n <- as.numeric(nrow(A))
    width <- max(1L, as.integer(tuning("match_entries") / max(1, length(A@x) / n)))
    total <- 0
    for (first in seq.int(1L, n, by = width)) {
        last <- min(first + width - 1L, n)
        position <- function(M) {
            entries <- seq.int(M@p[first] + 1L, length.out = M@p[last + 1L] - M@p[first])
            list(entries = entries,
                 key = rep.int(seq.int(first - 1L, last - 1L), diff(M@p[first:(last + 1L)])) * n +
                     M@i[entries])
        }
        a <- position(A)
        b <- position(B)
        k <- findInterval(a$key, b$key)
        hit <- k > 0L
        hit[hit] <- b$key[k[hit]] == a$key[hit]
        total <- total + sum(A@x[a$entries[hit]] * B@x[b$entries[k[hit]]])
    }
    total
}

# The sparse path, from the prologue's `w`, whose W is W*, the checked
# sparse copy of W with its rows scaled. S1 = sum(W*^2) + sum(W* t(W*)).
# When W's pattern of non-zero entries is symmetric, as that of
# rcpp_spatial_weights() is, A = W* + t(W*) has the same pattern and gives
# S1 = sum(A^2) / 2; for `count` quadratic forms or more to come, U, its
# upper triangle with the diagonal halved, then replaces W*, as z'W*z =
# z'Uz takes half the entries.
prepare_global_sparse <- function(w, Z, count) {
    S <- w$W
    w <- w[c("linked", "d", "m")]
    column_sums <- colSums(S)
    St <- t(S)
    if (same_pattern(S, St)) {
        St@x <- S@x + St@x
        S1 <- sum(St@x^2) / 2
        if (count >= 16) S <- upper_half(St)
    } else {
        S1 <- sum(S@x^2) + matched_products(S, St)
    }
    rm(St)
    quad <- sparse_quadratic_forms(S)
    c(w, list(
        S1 = S1,
        S2 = sum((w$linked + column_sums)^2),
        column_sums = column_sums,
        first = quad(Z),
        quad = quad,
        entries = length(S@x)))
}

# W prepared for the global tests of the columns of Z (deviations from their
# means), whose quadratic forms come with it as `first`, and of `count`
# columns in all; `needed` points with neighbours at least, for what `what`
# names. The checks of W and their messages are those of every function
# that takes a W (prepare_weights()), on either path; `path` forces one.
prepare_global <- function(W, Z, needed, what, path, count) {
    w <- prepare_weights(W, needed, what, function(W) global_sparse_copy(W, path), scale = TRUE, Z = Z)
    if (w$dense) prepare_global_dense(w, Z) else prepare_global_sparse(w, Z, count)
}

p_value <- function(deviate, alternative) {
    switch(alternative,
           greater = pnorm(deviate, lower.tail = FALSE),
           less = pnorm(deviate),
           two.sided = 2 * pnorm(abs(deviate), lower.tail = FALSE))
}

# The warning for a negative variance: under normality it depends on W
# alone, under randomisation also on the kurtosis of x.
warn_negative_variance <- function(statistic, randomisation, columns = NULL, rows = FALSE) {
    where <- if (is.null(columns)) "" else sprintf(" for %s %s", if (rows) "rows" else "columns", name_list(columns))
    cause <- if (randomisation) {
        "'x' and 'W' do not meet the assumptions of the test under randomisation"
    } else {
        "'W' does not meet the assumptions of the test under normality"
    }
    warnf("the variance of %s is negative%s: %s", statistic, where, cause, class = "variance")
}

# The sums over the deviations z of the columns of one batch, centred (see
# centre_columns()), that the moments of the global tests take: of z^2, of
# z^4, the quadratic forms z'W*z from `quad` and, where `weighted`, of z^2
# times the row and column sums of W*; `keep` tells the columns that are
# not constant, to which they belong.
batch_sums <- function(centred, w, quad, weighted) {
    keep <- !centred$constant
    z <- centred$z[, keep, drop = FALSE]
    list(keep = keep, zz = centred$zz[keep], z4 = centred$z4[keep], quad = quad(z),
         weighted = if (weighted) colSums(z * z * (w$linked + w$column_sums)))
}

# What global_test() keeps of a batch of sparse features, centred through
# sums: with mean u, sum((x - u)^2) = s2 - u s1, the fourth powers by the
# binomial expansion, and z'W*z = x'W*x - u (r'x + c'x) + u^2 m, with r and
# c the row and column sums of W* (r is 1 at each point with neighbours, m
# their number). `quad` holds x'W*x of the raw features. A feature that is
# zero throughout is constant; one whose cancellation would cost too much
# (a large mean against a small spread, values whose powers overflow or
# underflow, a constant other than zero) is centred in full instead, as a
# dense feature is.
sparse_batch_sums <- function(batch, quad, w, n, weighted) {
    width <- ncol(batch$X)
    g <- w$linked + w$column_sums
    sums <- entry_sums(batch$entries, width, cbind(w$linked, w$column_sums), if (weighted) g)
    s1 <- sums[, 1L]
    s2 <- sums[, 2L]
    u <- s1 / n
    zz <- s2 - u * s1
    z4 <- sums[, 4L] - 4 * u * sums[, 3L] + 6 * u^2 * s2 - 3 * n * u^4
    q <- quad - u * (sums[, 5L] + sums[, 6L]) + u^2 * w$m
    wz <- if (weighted) sums[, 7L] - 2 * u * (sums[, 5L] + sums[, 6L]) + u^2 * sum(g)
    zero <- s2 == 0
    good <- is.finite(sums[, 4L]) & is.finite(quad) & zz > 0 & n * u^2 <= raw_centring_limit * zz &
        z4 > 2^-900
    redo <- which(!zero & !good)
    keep <- !zero
    if (length(redo)) {
        centred <- centre_columns(batch$X[, redo, drop = FALSE])
        zz[redo] <- centred$zz
        z4[redo] <- centred$z4
        z <- centred$z[, !centred$constant, drop = FALSE]
        done <- redo[!centred$constant]
        q[done] <- w$quad(z)
        if (weighted) wz[done] <- colSums(z * z * g)
        keep[redo[centred$constant]] <- FALSE
    }
    list(keep = keep, zz = zz[keep], z4 = z4[keep], quad = q[keep], weighted = if (weighted) wz[keep])
}

# The sums of one batch of variables, as batch_sums() gives them: a batch of
# sparse features is multiplied as it is and centred through its sums
# (sparse_batch_sums()), any other centred first (or given as `centred`).
global_batch_sums <- function(batch, w, n, weighted, centred = NULL, quad = w$quad) {
    if (!is.null(batch$entries)) return(sparse_batch_sums(batch, quad(batch$X), w, n, weighted))
    batch_sums(if (is.null(centred)) centre_columns(batch$X) else centred, w, quad, weighted)
}

# The sums of a piece's batches of variables: read by `read` in this
# process, or sent read (`data`) to a worker. A function of the package's
# namespace, so that a worker is sent the piece and the prepared W alone.
global_piece <- function(piece, shared, step = NULL) {
    lapply(seq_along(piece$batches), function(b) {
        batch <- if (is.null(piece$read)) piece$data[[b]] else piece$read(piece$batches[[b]])
        sums <- global_batch_sums(batch, shared$w, shared$n, shared$weighted)
        if (!is.null(step)) step()
        sums
    })
}

# The sums of the batches of variables `batches` (read by `read`) on the
# prepared W, in order. Under a future plan the batches go in runs, one for
# each worker, each with the prepared W; a batch's sums are the same
# wherever they are computed. A forked worker reads its batches from this
# process's memory; any other is sent them, read here.
global_batches <- function(batches, read, w, n, weighted) {
    if (length(batches) == 0L) return(list())
    # A variable costs a product with W's entries and a few passes over
    # its values to centre it.
    runs <- split_units(lengths(batches) * (w$entries + 16 * n), plan_workers())
    forked <- length(runs) == 1L || inherits(future::plan(), "multicore")
    pieces <- lapply(runs, function(r) {
        if (forked) list(batches = batches[r], read = read) else list(batches = batches[r], data = lapply(batches[r], read))
    })
    done <- run_pieces(pieces, global_piece, list(w = w, n = n, weighted = weighted), length(batches),
                       "Global tests")
    do.call(c, done)
}

# The global test of each variable of x on W. `moments` is a function of
# the prepared W, the number of points, the sums over the deviations z of
# each column (`zz` of z^2, `z4` of z^4, `quad` the quadratic form z'W*z
# and, when `weighted` is TRUE, `weighted` of z^2 times the row and column
# sums of W*) and the assumption. It gives the statistic, its expectation
# and variance, and the difference that the standard deviate divides. A
# list of these with the deviate and p-value, one value a column (NA for
# constant ones), the columns' names, the number of points with neighbours
# and that of all points.
global_test <- function(x, W, statistic, name, moments, alternative, randomisation,
                        weighted = FALSE, path = NULL, rows = FALSE) {
    vars <- test_variables(x, W, name, rows)
    W <- vars$W
    vars$W <- NULL
    n <- nrow(W)
    assumption <- if (randomisation) "randomisation" else "normality"
    needed <- if (randomisation) 4L else 2L
    what <- sprintf("the variance of %s under %s", statistic, assumption)
    batches <- feature_batches(n, vars$count)
    # W is prepared, and checked, even when x has no columns.
    if (length(batches) == 0L) batches <- list(integer(0))
    read <- function(j) if (is.null(vars$batch) || length(j) == 0L) list(X = vars$columns(j)) else vars$batch(j)
    # W is prepared with the first batch; the others then need only W.
    first <- read(batches[[1L]])
    centred <- if (is.null(first$entries)) centre_columns(first$X)
    w <- prepare_global(W, if (is.null(centred)) first$X else centred$z[, !centred$constant, drop = FALSE],
                        needed, what, path, vars$count)
    parts <- list(global_batch_sums(first, w, n, weighted, centred, function(z) w$first))
    rm(first, centred)
    w$first <- NULL
    parts <- c(parts, global_batches(batches[-1L], read, w, n, weighted))
    global_moments(parts, w, n, vars, statistic, moments, alternative, randomisation)
}

# The moments, deviates and p-values of a global test from its batches'
# sums (`parts`, global_batch_sums()) on W prepared as `w` for the
# variables `vars` (test_variables()), the constant ones NA and warned of.
global_moments <- function(parts, w, n, vars, statistic, moments, alternative, randomisation) {
    gather <- function(field) unname(unlist(lapply(parts, `[[`, field)))
    keep <- gather("keep")
    sums <- list(zz = gather("zz"), z4 = gather("z4"), quad = gather("quad"), weighted = gather("weighted"))
    res <- moments(w, n, sums, randomisation)
    negative <- res$variance < 0
    res$deviate <- res$difference / sqrt(ifelse(negative, NaN, res$variance))
    res$p.value <- p_value(res$deviate, alternative)
    res$difference <- NULL
    res <- lapply(res, function(values) replace(rep(NA_real_, length(keep)), keep, values))
    warn_constant(vars$labels[!keep], isTRUE(vars$rows))
    if (any(negative)) {
        warn_negative_variance(statistic, randomisation, if (vars$table) vars$labels[keep][negative],
                               isTRUE(vars$rows))
    }
    c(res, list(table = vars$table, labels = vars$labels, m = w$m, n = n))
}

# What a global test returns, from the list of global_test(): for many
# variables a data frame with a row each, the statistic in the column named
# `statistic` ("I", "C"); for one an "htest" whose names begin with `label`
# ("Moran I", "Geary C"), as spdep's do. `alternative` is the htest's text.
global_result <- function(res, statistic, label, alternative, randomisation, xname, wname, n,
                          p.adjust = "none") {
    if (res$table) {
        out <- data.frame(variable = res$labels, estimate = res$estimate, expectation = res$expectation,
                          variance = res$variance, statistic = res$deviate, p.value = res$p.value,
                          stringsAsFactors = FALSE)
        names(out)[2] <- statistic
        return(adjust_p_values(out, p.adjust))
    }
    structure(list(
        statistic = setNames(res$deviate, paste(label, "statistic standard deviate")),
        p.value = res$p.value,
        estimate = setNames(c(res$estimate, res$expectation, res$variance),
                            c(paste(label, "statistic"), "Expectation", "Variance")),
        alternative = alternative,
        method = paste(label, "test under", if (randomisation) "randomisation" else "normality"),
        data.name = paste0(xname, "\nweights: ", wname,
                           if (res$m < n) "\nn reduced by no-neighbour observations", "\n")),
        class = "htest")
}

# The p-values of many tests adjusted by stats::p.adjust()'s `method`, in a
# column p.adjusted after p.value; the rows as they are. NA p-values (of
# constant features) count as no test.
adjust_p_values <- function(out, method) {
    if (method == "none") return(out)
    columns <- append(as.list(out), list(p.adjusted = stats::p.adjust(out$p.value, method)),
                      after = match("p.value", names(out)))
    data.frame(columns, check.names = FALSE, stringsAsFactors = FALSE)
}

# ---- Tests of several samples at once ------------------------------------

# The test of each group of points (a sample that spatial_weights(group = )
# kept apart) on its block of W and its points' values alone, as a data
# frame of a row per group and variable, with the group first and the
# p-values adjusted over all rows. `run(x, W)` is the global_test() of one
# group. With `pooled`, the rows of the test of all groups together follow,
# on the whole (block) W with each variable centred within its group
# (group_centred()), their group NA: a variable whose level alone differs
# between groups has no pattern within any, while centred over all points
# its neighbours, of the same group, would look alike.
grouped_global_test <- function(x, W, group, rows, statistic, run, p.adjust, pooled = FALSE) {
    frame <- function(x, W, m) {
        res <- run(x, W)
        out <- data.frame(variable = if (res$table) res$labels else NA_character_,
                          estimate = res$estimate, expectation = res$expectation, variance = res$variance,
                          statistic = res$deviate, p.value = res$p.value, stringsAsFactors = FALSE)
        names(out)[2L] <- statistic
        if (res$table) out else out[-1L]
    }
    grouped_tests(x, W, group, rows, frame, p.adjust, pooled)
}

# The rows of `run(x, W, m)`, a data frame of tests (or what `as_rows` makes
# one of), for each group of points m on its block of W and its points'
# values alone, the group in a first column; with `pooled`, those of
# the groups together, centred within each (see grouped_global_test()).
# The p-values are adjusted over all rows. A W that links points of two
# groups is refused, naming a pair, as its links across would be dropped
# without a word; the errors of a group's test say which group they are of.
grouped_tests <- function(x, W, group, rows, run, p.adjust, pooled = FALSE, as_rows = identity) {
    W <- as_base_dense(as_weights(W))
    check_weights_shape(W)
    group <- check_group(group, nrow(W), rownames(W), "W", columns = FALSE)
    check_within_groups(as_sparse(W), group)
    check_group_points(x, W, rows)
    members <- split(seq_len(nrow(W)), group)
    rows_of <- function(label, x, W, m) {
        out <- tryCatch(as_rows(run(x, W, m)), quorvex_error = function(e) {
            stopf("in %s: %s", if (is.na(label)) "the pooled groups" else paste("group", label),
                  conditionMessage(e), class = sub("^quorvex_error_", "", class(e)[1L]))
        })
        out$p.adjusted <- NULL
        rownames(out) <- NULL
        cbind(data.frame(group = rep(label, nrow(out)), stringsAsFactors = FALSE), out)
    }
    block <- group_blocks(W, group)
    parts <- lapply(seq_along(members), function(g) {
        m <- members[[g]]
        rows_of(names(members)[g], group_values(x, m, rows), block(m), m)
    })
    if (pooled) {
        parts <- c(parts, list(rows_of(NA_character_, group_centred(x, group, rows), W, seq_len(nrow(W)))))
    }
    out <- do.call(rbind, parts)
    rownames(out) <- NULL
    adjust_p_values(out, p.adjust)
}

# The row of a test of one variable, from its htest: the statistic (named
# `statistic`), its expectation and variance, the standard deviate and the
# p-value, as a global test of many variables gives them.
htest_row <- function(res, statistic) {
    out <- data.frame(estimate = res$estimate[[1L]], expectation = res$estimate[[2L]],
                      variance = res$estimate[[3L]], statistic = unname(res$statistic), p.value = res$p.value)
    names(out)[1L] <- statistic
    out
}

# A function of the points m of one group that gives their block of W,
# W[m, m]. Of a dgCMatrix, which links no two groups, the block is made
# from the slots of its columns m, their rows renumbered within the group:
# Matrix's subsetting costs about as much for a small block as for a large
# one, which for hundreds of groups adds up to more than their tests.
group_blocks <- function(W, group) {
    if (!is(W, "dgCMatrix")) return(function(m) W[m, m, drop = FALSE])
    within <- integer(length(group))
    within[order(group)] <- sequence(tabulate(as.integer(group), nlevels(group)))
    names <- dimnames(W)
    function(m) {
        counts <- diff(W@p)[m]
        entries <- sequence(counts, from = W@p[m] + 1L)
        new("dgCMatrix", i = within[W@i[entries] + 1L] - 1L, p = c(0L, cumsum(counts)), x = W@x[entries],
            Dim = c(length(m), length(m)), Dimnames = list(names[[1L]][m], names[[2L]][m]))
    }
}

# Stops unless the variables x (the argument `name`) hold a value for each
# of W's points, before they are split among the groups.
check_group_points <- function(x, W, rows, name = "x") {
    check_variables_shape(x, name)
    if (is.null(dim(x))) check_points(length(x), W, name, "values")
    else if (rows) check_points(ncol(x), W, name, "columns")
    else check_points(nrow(x), W, name, "rows")
}

# The values of the points m: the elements of a vector, the rows of a matrix
# or data frame (its columns with variables = "rows").
group_values <- function(x, m, rows) {
    if (is.null(dim(x))) return(x[m])
    if (rows) x[, m, drop = FALSE] else x[m, , drop = FALSE]
}

# The variables x with each one's mean within each group subtracted (of
# the points of a vector, the rows of a matrix or data frame, its columns
# with `rows`); a matrix of the Matrix package becomes a base one, as its
# zeros do not stay zero. Columns of a data frame that are not numeric are
# left for the test to refuse.
group_centred <- function(x, group, rows) {
    g <- as.integer(group)
    centre <- function(X) X - (unname(rowsum(X, g, reorder = TRUE)) / tabulate(g))[g, , drop = FALSE]
    if (is.data.frame(x)) {
        x[] <- lapply(x, function(v) if (is.numeric(v) && is.null(dim(v))) as.vector(centre(as.matrix(v))) else v)
        return(x)
    }
    if (is.null(dim(x))) return(if (is.numeric(x)) as.vector(centre(as.matrix(x))) else x)
    X <- as.matrix(x)
    if (rows) t(centre(t(X))) else centre(X)
}

# Stops where the sparse S links two points of different groups, naming
# the first such pair.
check_within_groups <- function(S, group) {
    index <- as.integer(group)
    pair <- NULL
    for_entries(S, function(u, v) {
        if (!is.null(pair)) return()
        across <- which(index[u] != index[v])
        if (length(across)) pair <<- c(u[across[1L]], v[across[1L]])
    })
    if (is.null(pair)) return(invisible())
    names <- if (is.null(rownames(S))) pair else rownames(S)[pair]
    stopf(paste0("'W' links points of different groups, %s (group %s) and %s (group %s): the test of ",
                 "each group takes its block of W alone; build W with spatial_weights(group = ), or give no group"),
          names[1L], as.character(group[pair[1L]]), names[2L], as.character(group[pair[2L]]), class = "W")
}

# The flag `pooled`, which only a test of groups can take.
check_pooled <- function(pooled, group) {
    pooled <- check_flag(pooled, "pooled")
    if (pooled && is.null(group)) stopf("'pooled' = TRUE tests the groups together: it needs 'group'")
    pooled
}
