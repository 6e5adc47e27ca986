# Twin data held one row per pair (bmi1, bmi2, ...) turned into the long
# form of kinData(), one row per twin.

#' Twin data from one row per pair to one row per twin
#'
#' Twin data often arrive with one row per pair, the values of twin 1 and
#' twin 2 in columns whose names differ by a suffix (\code{bmi1},
#' \code{bmi2}).  \code{twinLong()} returns one row per twin: every pair of
#' columns \code{<stem><sep><suffix[1]>}, \code{<stem><sep><suffix[2]>}
#' becomes one column \code{<stem>}, every other column (the pair's id,
#' zygosity, age of the pair, ...) is repeated for both twins, and a column
#' \code{twin} (1 or 2) is added.
#'
#' A twin-specific pair of columns whose stem is also the name of a
#' pair-level column (OpenMx's \code{twinData} has \code{age} and
#' \code{age1}, \code{age2}) replaces that column: the twin's own value is
#' kept.
#'
#' A column that ends in a twin's suffix but has no partner for the other
#' twin (\code{ht1} without \code{ht2}) is refused: repeated for both twins
#' it would give twin 2 the value of twin 1.  Add the partner (\code{NA}
#' where twin 2 was not measured), or name the column in \code{pairLevel}
#' when it is a value of the pair.
#'
#' @param data a data frame with one row per twin pair.
#' @param suffix the two suffixes that mark twin 1 and twin 2.
#' @param sep a separator between the stem and the suffix (\code{"_"} for
#'   \code{bmi_1}, \code{bmi_2}).
#' @param varying optional: the stems to convert (default: every stem with
#'   both columns present).
#' @param id the name of the pair id column; created (as row numbers of
#'   \code{data}) when \code{data} has no such column.
#' @param twin the name of the twin-number column added.
#' @param pairLevel names of columns that end in a twin's suffix but hold a
#'   value of the pair, repeated for both twins.
#' @return A data frame with two rows per pair, twin 1 then twin 2, pairs in
#'   the order of \code{data}.
#' @seealso \code{\link{kinData}} (whose \code{wide =} argument calls this).
#' @examples
#' w <- data.frame(pair = 1:3, zygosity = c("MZ", "DZ", "DZ"), age = c(30, 41, 25),
#'                 bmi1 = c(22.1, 25.3, NA), bmi2 = c(21.7, 27.0, 23.4),
#'                 sex1 = c("f", "m", "f"), sex2 = c("f", "f", "f"))
#' twinLong(w, id = "pair")
#' @export
twinLong <- function(data, suffix = c("1", "2"), sep = "", varying = NULL, id = "pair",
                     twin = "twin", pairLevel = NULL) {
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (!is.character(suffix) || length(suffix) != 2L || anyNA(suffix) || suffix[1L] == suffix[2L])
    stop("'suffix' must be two different strings, e.g. c(\"1\", \"2\")", call. = FALSE)
  if (!is.character(sep) || length(sep) != 1L || is.na(sep))
    stop("'sep' must be one string", call. = FALSE)
  if (!is.character(id) || length(id) != 1L || !is.character(twin) || length(twin) != 1L)
    stop("'id' and 'twin' must be column names", call. = FALSE)
  nm <- names(data)
  end1 <- paste0(sep, suffix[1L]); end2 <- paste0(sep, suffix[2L])
  ends_with <- function(x, e) nchar(x) > nchar(e) & substring(x, nchar(x) - nchar(e) + 1L) == e
  stems <- substring(nm[ends_with(nm, end1)], 1L, nchar(nm[ends_with(nm, end1)]) - nchar(end1))
  stems <- stems[paste0(stems, end2) %in% nm]
  if (!is.null(pairLevel) && (!is.character(pairLevel) || anyNA(pairLevel) ||
                              !all(pairLevel %in% nm)))
    stop(sprintf("'pairLevel' must name columns of 'data'%s",
                 if (is.character(pairLevel)) paste0("; it has no ", paste(sQuote(setdiff(pairLevel, nm), FALSE),
                                                                           collapse = ", ")) else ""),
         call. = FALSE)
  if (is.null(varying)) {
    # a twin's column without the other twin's would be repeated for both
    lone <- setdiff(nm[(ends_with(nm, end1) | ends_with(nm, end2))],
                    c(paste0(stems, end1), paste0(stems, end2), pairLevel))
    if (length(lone)) {
      other <- ifelse(ends_with(lone, end1),
                      paste0(substring(lone, 1L, nchar(lone) - nchar(end1)), end2),
                      paste0(substring(lone, 1L, nchar(lone) - nchar(end2)), end1))
      stop(sprintf("'data' has %s but no %s: a twin's column without the other twin's would give both twins its values; add %s (NA where not measured), or name %s in pairLevel = if it is a value of the pair",
                   sQuote(lone[1L], FALSE), sQuote(other[1L], FALSE), sQuote(other[1L], FALSE),
                   sQuote(lone[1L], FALSE)), call. = FALSE)
    }
  }
  if (!is.null(varying)) {
    miss <- setdiff(varying, stems)
    if (length(miss))
      stop(sprintf("'varying' names %s, but 'data' has no column pair %s / %s for %s",
                   paste(sQuote(miss, FALSE), collapse = ", "),
                   paste0(miss[1L], end1), paste0(miss[1L], end2), if (length(miss) == 1L) "it" else "each"),
           call. = FALSE)
    stems <- varying
  }
  if (!length(stems))
    stop(sprintf("'data' has no pairs of columns ending in %s and %s (e.g. bmi%s, bmi%s); set 'suffix' and 'sep'",
                 sQuote(end1, FALSE), sQuote(end2, FALSE), end1, end2), call. = FALSE)
  c1 <- paste0(stems, end1); c2 <- paste0(stems, end2)
  if (twin %in% c(nm, stems))
    stop(sprintf("'data' already has a column %s; choose another name with twin =", sQuote(twin, FALSE)),
         call. = FALSE)
  np <- nrow(data)
  shared <- setdiff(nm, c(c1, c2, stems))
  if (!id %in% nm) {
    if (id %in% stems) stop(sprintf("'id' (%s) is a twin-specific column", sQuote(id, FALSE)),
                            call. = FALSE)
  }
  at <- rep(seq_len(np), each = 2L)
  # a plain data frame column by column: `[.data.frame` would first make the
  # repeated row names unique, most of the time of this function for many pairs
  plain <- identical(class(data), "data.frame") &&
    all(vapply(data[shared], function(v) is.null(dim(v)), logical(1)))
  # the columns (a list, or the caller's frame) in the order of the result
  out <- if (plain) lapply(unclass(data)[shared], `[`, at) else data[at, shared, drop = FALSE]
  if (!id %in% nm) out[[id]] <- at
  out[[twin]] <- rep(1:2, np)
  for (i in seq_along(stems)) out[[stems[i]]] <- interleave(data[[c1[i]]], data[[c2[i]]])
  front <- c(id, twin)
  out <- out[c(front, setdiff(names(out), front))]
  if (plain) return(list2DF(out, nrow = length(at)))
  rownames(out) <- NULL
  out
}

# The values of twin 1 and twin 2 of each pair in turn.  Factors: the union
# of the levels (those of twin 1 first), ordered if either is; a factor's
# codes are carried over through its levels' places in the union (the same
# as factor() of the labels, without a string per row), unless a level is NA.
interleave <- function(a, b) {
  if (!is.factor(a) && !is.factor(b)) return(c(rbind(a, b)))
  fa <- as.factor(a); fb <- as.factor(b)
  la <- levels(fa); lb <- levels(fb)
  lv <- union(la, lb)
  ordered <- is.ordered(a) || is.ordered(b)
  if (anyNA(la) || anyNA(lb))
    return(factor(c(rbind(as.character(a), as.character(b))), levels = lv, ordered = ordered))
  code <- c(rbind(match(la, lv)[as.integer(fa)], match(lb, lv)[as.integer(fb)]))
  structure(code, levels = lv, class = c(if (ordered) "ordered", "factor"))
}
