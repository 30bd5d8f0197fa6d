# The checks of the arguments that several functions take, with their
# messages: each stops with the message that names the argument, or gives
# the argument as the function goes on with it.

# A TRUE or FALSE, as `name` says.
check_flag <- function(value, name) {
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
        stopf("'%s' must be TRUE or FALSE", name)
    }
    value
}

# One of `choices`, the one it abbreviates where `partial` is TRUE. The
# message lists the choices in quotes, separated by commas, the last by
# `last` (" and " reads better for a few).
check_choice <- function(value, choices, name, partial = TRUE, last = ", ") {
    choice <- if (is.character(value) && length(value) == 1L) {
        if (partial) pmatch(value, choices) else match(value, choices)
    }
    if (length(choice) == 0L || is.na(choice)) {
        quoted <- paste0("\"", choices, "\"")
        listed <- if (length(quoted) > 1L) {
            paste(paste(quoted[-length(quoted)], collapse = ", "), quoted[length(quoted)], sep = last)
        } else {
            quoted
        }
        stopf("'%s' must be one of %s", name, listed)
    }
    choices[choice]
}

check_alternative <- function(alternative) {
    check_choice(alternative, c("greater", "less", "two.sided"), "alternative", last = " and ")
}

check_p_adjust <- function(method) check_choice(method, stats::p.adjust.methods, "p.adjust")

check_alpha <- function(alpha) {
    if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha <= 0 || alpha >= 1) {
        stopf("'alpha' must be a number between 0 and 1")
    }
    alpha
}

# A number of simulations: a whole number of at least `least`, as given.
check_nsim <- function(nsim, least) {
    if (!is.numeric(nsim) || length(nsim) != 1L || !is.finite(nsim) || nsim < least || nsim != round(nsim)) {
        stopf("'nsim' must be a whole number of at least %d", least)
    }
    nsim
}

# Where a matrix x holds its variables: TRUE for its rows (genes by cells).
check_orientation <- function(variables) {
    check_choice(variables, c("columns", "rows"), "variables", last = " or ") == "rows"
}

# A number of simulations of permutations of n points that are not more
# than their permutations; `points` names the points in the message.
check_nsim_permutations <- function(nsim, n, points) {
    if (suppressWarnings(nsim > gamma(n + 1))) {
        stopf("'nsim' is larger than the number of permutations of the %d %s", n, points)
    }
    nsim
}

# Stops where the variables x (the argument `name`, "x" or "y") are an array
# of more than two dimensions, which the tests would otherwise read as a
# vector of its values.
check_variables_shape <- function(x, name = "x") {
    if (!is.null(dim(x)) && !is.data.frame(x) && length(dim(x)) != 2L) {
        stopf("'%s' must be a vector, a matrix or a data frame, not an array of %d dimensions",
              name, length(dim(x)), class = "x")
    }
    invisible(x)
}

# Stops unless the variables x are numeric (`numeric`), as a `form` ("vector",
# "matrix or data frame") says; a factor is told apart, as its codes would
# be numbers that mean nothing.
check_numeric <- function(x, name, form, numeric = is.numeric(x)) {
    if (is.factor(x)) {
        stopf("'%s' is a factor: give its levels as numbers, as.numeric(as.character(%s)), or its codes, as.integer(%s)",
              name, name, name, class = "x")
    }
    if (!numeric) stopf("'%s' must be a numeric %s", name, form, class = "x")
    invisible(x)
}

# Stops unless the variables hold a value for each of W's rows: `points` of
# them, in the `unit` of x that stands for a point ("values", "rows",
# "columns"). For a matrix, `across` is the size of its other dimension:
# where that matches W, the message says which `variables` would read it.
check_points <- function(points, W, name, unit, across = NA) {
    if (points != nrow(W)) {
        turned <- if (unit == "rows") "columns" else "rows"
        hint <- if (!is.na(across) && across == nrow(W)) {
            sprintf("; its %d %s are W's points with variables = \"%s\"", across, turned, unit)
        } else {
            ""
        }
        stopf("'%s' has %d %s but 'W' has %d rows%s", name, points, unit, nrow(W), hint, class = "x")
    }
    invisible(points)
}

# Stops where x (the argument `name`) and W both name their points, by
# `names` and W's row (or column) names, and the names are not the same in
# the same order: for the same names in another order, the message says
# how to reorder x (`reorder`, with W's names for "%s"); for other names, it
# gives the first few that W does not have.
check_point_names <- function(names, W, name, reorder) {
    own <- rownames(W)
    if (is.null(own)) own <- colnames(W)
    if (is.null(names) || is.null(own)) return(invisible())
    names <- as.character(names)
    if (identical(names, own)) return(invisible())
    unknown <- unique(names[!names %in% own])
    if (length(unknown)) {
        shown <- name_list(utils::head(unknown, 5L))
        stopf("'%s' names points that 'W' does not: %s%s", name, shown,
              if (length(unknown) > 5L) sprintf(" and %d more", length(unknown) - 5L) else "", class = "x")
    }
    if (anyDuplicated(names)) {
        stopf("'%s' names a point more than once: %s", name, name_list(utils::head(unique(names[duplicated(names)]), 5L)),
              class = "x")
    }
    stopf("'%s' names the points of 'W' in another order: reorder it as W's rows, %s", name,
          sprintf(reorder, "rownames(W)"), class = "x")
}

# Stops unless the values of a vector of variables are finite.
check_finite_vector <- function(x, name) {
    if (!all(is.finite(x))) stopf("'%s' has NA, NaN or infinite values", name, class = "x")
    invisible(x)
}

# Stops where variables of a matrix or data frame, `bad` (their indices),
# have values that are not finite, naming them by their `labels`; `rows`
# where the variables are rows.
check_finite_variables <- function(bad, labels, rows, name) {
    if (length(bad)) {
        stopf("'%s' has NA, NaN or infinite values in %s: %s", name, if (rows) "rows" else "columns",
              name_list(labels[bad]), class = "x")
    }
    invisible(bad)
}

# The warning for the variables without spread, named by `labels`, whose
# tests are NA.
warn_constant <- function(labels, rows = FALSE) {
    if (length(labels)) {
        warnf("'x' has constant %s, whose tests are NA: %s", if (rows) "rows" else "columns", name_list(labels),
              class = "constant")
    }
}

# Stops unless W is a square numeric matrix: a base R one, or one of the
# Matrix package that holds doubles (dense or sparse).
check_weights_shape <- function(W) {
    dense <- is.matrix(W) && is.numeric(W)
    if (!(dense || is(W, "dMatrix")) || nrow(W) != ncol(W)) {
        stopf("'W' must be a square numeric matrix", class = "W")
    }
    invisible(W)
}

# Stops unless the stored values of W are finite and non-negative. Their
# smallest and largest tell, without a logical vector of their length: a
# NaN or NA makes both NA or NaN. With infinite = FALSE the largest is not
# looked at: a dense W's infinite entries are found through its row sums
# (check_row_sums()), without a second pass over W.
check_weights_values <- function(values, infinite = TRUE) {
    if (length(values) == 0L) return(invisible(values))
    smallest <- min(values)
    if (is.na(smallest) || !is.finite(smallest) || (infinite && !is.finite(max(values)))) {
        stopf("'W' has NA, NaN or infinite entries", class = "W")
    }
    if (smallest < 0) stopf("'W' has negative entries", class = "W")
    invisible(values)
}

# Stops unless the row sums r of W are finite. Where W's entries are known
# to be finite, one that is not has overflowed; where W is given, its rows
# whose sums are not finite are looked at first for an infinite entry.
check_row_sums <- function(r, W = NULL) {
    bad <- !is.finite(r)
    if (any(bad)) {
        if (!is.null(W)) check_weights_values(W[bad, , drop = FALSE])
        stopf("a row sum of 'W' overflows: rescale 'W'", class = "W")
    }
    invisible(r)
}
