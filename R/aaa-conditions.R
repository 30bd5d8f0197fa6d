# The package's conditions, raised in one place: stopf() for every error,
# warnf() for every warning and messagef() for every message, each with a
# class of the package, so that a caller can catch "this W is invalid"
# apart from "this x is invalid" without matching the English text. The
# classes are documented on ?quorvex_conditions; a message that several
# functions give is written once, in the check that gives it (checks.R).
#
# Glossary of the kinds (the `class` argument; the condition's classes are
# "quorvex_<error|warning>_<kind>", then "quorvex_<error|warning>", then
# R's own):
#   argument     an argument other than those below: a threshold, nsim,
#                alpha, a choice among names, a flag.
#   points       the points that W is built from: their class, columns,
#                coordinate reference system or coordinates.
#   W            a weights matrix: its class or shape, its entries, its
#                row sums.
#   x            the variables tested on W (x, and y where there is one):
#                their class, shape, size against W, values.
#   size         a result that would be larger than R or the machine can
#                hold (links of a sparse matrix, entries of a dense one).
#   interrupted  work of a future plan given up before it was done.
# Warnings also have:
#   constant     variables without spread, whose results are NA.
#   variance     a variance that comes out negative.
#   neighbours   points without neighbours at a threshold, or left out.
condition_kinds <- c("argument", "points", "W", "x", "size", "interrupted")
warning_kinds <- c(condition_kinds, "constant", "variance", "neighbours")

# A condition of the package: the message sprintf(fmt, ...), no call (the
# message names the argument; the call of an internal function would not
# help the user).
quorvex_condition <- function(type, kind, fmt, ...) {
    message <- if (...length()) sprintf(fmt, ...) else fmt
    structure(class = c(paste0("quorvex_", type, "_", kind), paste0("quorvex_", type), type, "condition"),
              list(message = message, call = NULL))
}

stopf <- function(fmt, ..., class = "argument") {
    stopifnot(class %in% condition_kinds)
    stop(quorvex_condition("error", class, fmt, ...))
}

warnf <- function(fmt, ..., class = "argument") {
    stopifnot(class %in% warning_kinds)
    warning(quorvex_condition("warning", class, fmt, ...))
}

# A message, for what the user may want to know but need not act on.
messagef <- function(fmt, ...) {
    text <- if (...length()) sprintf(fmt, ...) else fmt
    message(structure(class = c("quorvex_message", "message", "condition"),
                      list(message = paste0(text, "\n"), call = NULL)))
}
