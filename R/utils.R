# Small helpers shared across the package: the wording of messages
# (plurals, shapes of objects, lists of row numbers, byte counts, a value
# shown in an error), a per-row argument given as a column name or a vector,
# and the check of a whole-number setting.

plural <- function(n) if (n == 1) "" else "s"

# A data frame of columns that already have one length (or length 1, then
# recycled), without data.frame()'s checks and name repairs: the layouts are
# built on every fit, and data.frame() costs about a third of a millisecond.
# The columns lose their names, as in data.frame().
frame <- function(...) {
  cols <- list(...)
  n <- max(lengths(cols))
  cols <- lapply(cols, function(v) {
    if (length(v) != n) v <- rep_len(v, n)
    names(v) <- NULL
    v
  })
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# Refuses names in `given` (of the argument `arg`, e.g. "'start'") that are
# not among the parameters `names`.
check_param_names <- function(given, names, arg) {
  bad <- setdiff(given, names)
  if (length(bad))
    stop(sprintf("%s names %s, which %s of the model; they are %s", arg,
                 paste(sQuote(bad, FALSE), collapse = ", "),
                 if (length(bad) == 1L) "is not a parameter" else "are not parameters",
                 paste(sQuote(names, FALSE), collapse = ", ")), call. = FALSE)
}

shape <- function(M) if (is.null(dim(M))) sprintf("a vector of length %d", length(M)) else
  paste(dim(M), collapse = " x ")

# Row numbers for messages; `rows` maps positions after subset = to rows of
# the data given.
row_list <- function(i, rows = NULL) {
  if (!is.null(rows)) i <- rows[i]
  s <- paste(utils::head(i, 5L), collapse = ", ")
  if (length(i) > 5L) s <- paste0(s, ", ...")
  s
}

format_bytes <- function(b) {
  u <- c("bytes", "KiB", "MiB", "GiB", "TiB")
  i <- min(length(u), max(1L, floor(log(max(b, 1), 1024)) + 1L))
  sprintf("%.1f %s", b / 1024^(i - 1L), u[i])
}

show_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (!is.atomic(v)) return(sprintf("an object of class %s", class(v)[1L]))
  if (length(v) != 1L) return(sprintf("a %s vector of length %d", typeof(v), length(v)))
  if (is.character(v)) sQuote(v, FALSE) else format(v)
}

whole_number <- function(v, what, max) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || v < 0 ||
      v != round(v) || v > max)
    stop(sprintf("'%s' must be one whole number from 0 to %s, not %s", what,
                 format(max, scientific = FALSE), show_value(v)), call. = FALSE)
  as.integer(v)
}

column_or_vector <- function(v, data, what) {
  if (is.character(v) && length(v) == 1L && nrow(data) != 1L) {
    if (!v %in% names(data))
      stop(sprintf("'%s' names a column, %s, that 'data' does not have", what, sQuote(v, FALSE)),
           call. = FALSE)
    return(data[[v]])
  }
  if (is.character(v) && length(v) == 1L && v %in% names(data)) return(data[[v]])
  if (length(v) != nrow(data))
    stop(sprintf("'%s' must be a column name or have one element per row of 'data' (%d), not %d",
                 what, nrow(data), length(v)), call. = FALSE)
  v
}
