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

# Stops where x is an array of more than two dimensions, which the tests
# would otherwise read as a vector of its values.
check_variables_shape <- function(x) {
    if (!is.null(dim(x)) && !is.data.frame(x) && length(dim(x)) != 2L) {
        stopf("'x' must be a vector, a matrix or a data frame, not an array of %d dimensions",
              length(dim(x)), class = "x")
    }
    invisible(x)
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
# NaN or NA makes both NA or NaN.
check_weights_values <- function(values) {
    if (length(values) == 0L) return(invisible(values))
    smallest <- min(values)
    if (is.na(smallest) || !is.finite(smallest) || !is.finite(max(values))) {
        stopf("'W' has NA, NaN or infinite entries", class = "W")
    }
    if (smallest < 0) stopf("'W' has negative entries", class = "W")
    invisible(values)
}

# Stops unless the row sums r of W, whose entries are finite, are finite
# too: one that is not has overflowed.
check_row_sums <- function(r) {
    if (!all(is.finite(r))) stopf("a row sum of 'W' overflows: rescale 'W'", class = "W")
    invisible(r)
}
