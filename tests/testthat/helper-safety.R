# Valid argument sets for every entry point, the ways of breaking an argument
# that the table of malformed inputs (malformed-cases.csv) names, and a guarded
# caller.  Used by test-malformed.R and by the slow checks (gctorture, leaks,
# random arguments) that run when KINLIK_SLOW_TESTS=true.

entry_args <- list(
  computeLL = c("yList1", "xList1", "kernList1", "yList2", "xList2", "kernList2",
                "kernList12", "beta", "sigmaList"),
  computeDeriv = c("yList1", "xList1", "kernList1", "yList2", "xList2", "kernList2",
                   "kernList12", "beta", "sigmaList"),
  getDelta = c("coefMat", "covList"),
  computeDelta = c("innerPath", "outerLoad", "innerCoef", "outerCoef", "innerCovList",
                   "outerCovList"),
  computeThetaV = c("innerPath", "outerLoad", "innerCoef", "outerCoef", "innerCovSets",
                    "outerCovSets", "targetDelta", "deltaWeights"),
  computeQstar = c("innerPath", "outerLoad", "innerCoef", "outerCoef", "innerCovSets",
                   "outerCovSets", "targetDelta", "deltaWeights"),
  computeInterval = c("nValues", "cutPoints", "values")
)

# Entry points present in the installed library.
has_entry <- function(entry) is.loaded(entry, PACKAGE = "kinlik")

slow_tests <- function() identical(tolower(Sys.getenv("KINLIK_SLOW_TESTS")), "true")
# Statistical studies over hundreds of simulated data sets (coverage of
# intervals, power against simulation): minutes each, and nothing in them
# that the sanitizers would see beyond what the other tests run, so they have
# a switch of their own, KINLIK_STUDY_TESTS=true.
study_tests <- function() identical(tolower(Sys.getenv("KINLIK_STUDY_TESTS")), "true")

# Calls an entry point on a named argument list; Armadillo's console lines
# are swallowed.  The arguments are passed quoted, so that a call, a symbol
# or a promise among them reaches the compiled code as it is instead of
# being evaluated by the call itself.
call_entry <- function(entry, args) {
  out <- NULL
  utils::capture.output(out <- do.call(".Call", c(list(entry), unname(args),
                                                  list(PACKAGE = "kinlik")), quote = TRUE))
  out
}

# Code hidden in data: each of these, if anything evaluated it, would set
# the option kinlik.test.code.ran (an option, so that the code still reaches
# it after a trip through serialize()).  code_call(x) is a call that returns x
# when run; code_env() an environment whose binding runs the code when its
# value is read (as as.list() does); promise_list() a list whose first
# element is a promise of the code, as an .rds file can carry one (R itself
# only makes such lists inside its own evaluator).
code_has_run <- function() isTRUE(getOption("kinlik.test.code.ran"))
code_reset <- function() options(kinlik.test.code.ran = NULL)
code_call <- function(x) bquote({options(kinlik.test.code.ran = TRUE); .(x)})
code_env <- function() {
  e <- new.env()
  makeActiveBinding("a", function() { options(kinlik.test.code.ran = TRUE); 1 }, e)
  e
}
promise_list <- function(expr, rest = list()) {
  hdr <- length(serialize(NULL, NULL, xdr = TRUE)) - 4L
  int4 <- function(v) as.raw(c(v %/% 2^24, (v %/% 2^16) %% 256, (v %/% 2^8) %% 256, v %% 256))
  full <- serialize(c(list(NULL), rest), NULL, xdr = TRUE)
  at <- hdr + 8L  # after the list's flags and length: element 1, a NULL
  stopifnot(identical(full[at + 1:4], int4(254)))
  code <- serialize(expr, NULL, xdr = TRUE)[-seq_len(hdr)]
  # a promise (type 5) with an environment, not yet forced (its value is
  # R's unbound marker), whose code is expr
  prom <- c(int4(5 + 1024), int4(253), int4(252), code)
  l <- unserialize(c(full[seq_len(at)], prom, full[-seq_len(at + 4L)]))
  # marked, so that the random generator leaves it alone: reading its first
  # element in R would run the code
  attr(l, "holds_promise") <- TRUE
  l
}

# The outcome of one call: list(ok = TRUE, value) or list(ok = FALSE, error).
try_entry <- function(entry, args) {
  tryCatch(list(ok = TRUE, value = call_entry(entry, args)),
           error = function(e) list(ok = FALSE, error = e))
}

spd <- function(n, scale = 1) {
  if (n == 0) return(matrix(0, 0, 0))
  A <- matrix(rnorm(n * n), n, n)
  scale * (crossprod(A) / n + diag(n))
}

# Model inputs of the delta family: n inner quantities, m responses, p
# coefficient columns, K components, S sets.
delta_model <- function(n, m, p, K, S, seed) {
  set.seed(seed)
  d <- list(innerPath = matrix(rnorm(n * n, sd = 0.2), n, n),
            outerLoad = matrix(rnorm(m * n), m, n),
            innerCoef = matrix(rnorm(n * p), n, p),
            outerCoef = matrix(rnorm(m * p), m, p))
  sets_in <- lapply(seq_len(S), function(s) lapply(seq_len(K), function(k) spd(n, 0.5)))
  sets_out <- lapply(seq_len(S), function(s) lapply(seq_len(K), function(k) spd(m, 0.5)))
  L <- (K + p) * m + K * m * (m - 1) / 2
  list(delta = c(d, list(innerCovList = sets_in[[1]], outerCovList = sets_out[[1]])),
       sets = c(d, list(innerCovSets = sets_in, outerCovSets = sets_out,
                        targetDelta = matrix(rnorm(L), L, 1),
                        deltaWeights = matrix(runif(L, 0.5, 2), L, 1))))
}

# fixture(entry, variant): a valid argument list.  The "big" variants make
# every vector and matrix that is read longer than 16 values, beyond the
# small-vector pages R keeps for itself, where memory checkers see nothing.
# Cluster models: "one" and "two" blocks, "one_big", "two_big", and "empty"
# (no clusters at all); the others: "small" and "big", and for the fits
# "manysets", 50000 inner covariance sets.
fixture <- function(entry, variant = "small") {
  big <- grepl("big", variant)
  switch(entry,
    computeLL = , computeDeriv = {
      two <- grepl("two", variant)
      m <- if (variant == "empty") make_model(numeric(0), K = 2, p = 2, seed = 40)
           else if (big) make_model(c(20, 18), if (two) c(17, 20), K = 2, p = 2, seed = 41)
           else make_model(c(2, 3), if (two) c(2, 1), K = 2, p = 2, seed = 42)
      m[entry_args$computeLL]
    },
    getDelta = {
      set.seed(43)
      m <- if (big) 5 else 2; p <- if (big) 4 else 2
      list(coefMat = matrix(rnorm(m * p), m, p),
           covList = list(spd(m), spd(m)))
    },
    computeDelta = {
      d <- if (big) delta_model(5, 5, 4, 2, 3, 44) else delta_model(2, 2, 1, 2, 3, 45)
      d$delta
    },
    computeThetaV = , computeQstar = {
      d <- if (big) delta_model(5, 5, 4, 2, 3, 44) else delta_model(2, 2, 1, 2, 3, 45)
      # 50000 inner sets sharing their matrices, a cheap list; the extra ones
      # are unused until outerCovSets is as long
      if (variant == "manysets") d$sets$innerCovSets <- rep(d$sets$innerCovSets, length.out = 50000)
      d$sets
    },
    computeInterval = if (big)
      list(nValues = 30L, cutPoints = c(seq(2, 40, by = 2), 1000),
           values = seq(1, 39, length.out = 30))
    else list(nValues = 5L, cutPoints = c(2, 5, 100), values = c(1, 2, 3, 6, 7)),
    stop("no fixture for ", entry))
}

# x with the attribute "dim" set to `dim` whatever its length: R's own
# functions refuse such a value, but unserialize() takes what the file says,
# so the object is written under another attribute name and renamed in the
# serialized bytes, as a damaged or hand-made .rds file would carry it.
corrupt_dim <- function(x, dim) {
  attr(x, "dim") <- NULL
  attr(x, "dXm") <- dim
  r <- serialize(x, NULL, xdr = TRUE)
  at <- which(r == charToRaw("d"))
  at <- at[vapply(at, function(i) identical(r[i + 0:2], charToRaw("dXm")), NA)]
  stopifnot(length(at) == 1L)
  r[at + 1L] <- charToRaw("i")
  unserialize(r)
}

# An ALTREP wrapper around x (same values and attributes, no copy): what R
# returns from some operations, read through the ALTREP data pointer.
altrep_wrap <- function(x) .Internal(wrap_meta(x, 0L, 0L))

# Ways of breaking a value, by the names the table uses.  Each takes the
# valid value and returns the broken one.
keep_dim <- function(v, x) { if (!is.null(dim(x))) dim(v) <- dim(x); v }
# A whole argument list with fewer or more arguments than the entry point
# takes (the target ".args" of the table).
arg_breakers <- list(
  argsnone  = function(a) a[0],
  argsfirst = function(a) a[1],
  argsless  = function(a) a[-length(a)],
  argsmore  = function(a) c(a, list(extra = NULL))
)
breakers <- list(
  character  = function(x) keep_dim(rep("1", max(1L, length(x))), x),
  list       = function(x) if (is.list(x)) list(x) else as.list(x),
  func       = function(x) function(a) a,
  builtin    = function(x) sum,
  symbol     = function(x) quote(no_such_object),
  null       = function(x) NULL,
  len0       = function(x) x[0],
  mat00      = function(x) matrix(0, 0, 0),
  drop1      = function(x) x[-length(x)],
  droprow    = function(x) x[-nrow(x), , drop = FALSE],
  dropcol    = function(x) x[, -ncol(x), drop = FALSE],
  addrow     = function(x) rbind(x, 0.25),
  addcol     = function(x) cbind(x, 0.25),
  transpose  = function(x) t(x),
  flatten    = function(x) as.vector(x),
  reshape    = function(x) matrix(x, nrow = 1),
  na         = function(x) { x[1] <- NA; x },
  nan        = function(x) { x[1] <- NaN; x },
  inf        = function(x) { x[length(x)] <- Inf; x },
  ninf       = function(x) { x[1] <- -Inf; x },
  allna      = function(x) { x[] <- NA_real_; x },
  integer    = function(x) keep_dim(as.integer(round(x)), x),
  logical    = function(x) keep_dim(x > 0, x),
  complex    = function(x) keep_dim(as.complex(x), x),
  zero       = function(x) 0L,
  negative   = function(x) -3L,
  intmax     = function(x) .Machine$integer.max,
  doublehuge = function(x) 1e300,
  two        = function(x) c(1L, 2L),
  rows0      = function(x) x[0, , drop = FALSE],
  cols0      = function(x) x[, 0, drop = FALSE],
  tall0      = function(x) matrix(0, .Machine$integer.max, 0),
  wide0      = function(x) matrix(0, 0, .Machine$integer.max),
  tall2e20   = function(x) matrix(0, 2^20, 0),
  # 50000^2 values fit Armadillo's 32-bit count but not memory (20 GB)
  tall5e4    = function(x) matrix(0, 50000, 0),
  dataframe  = function(x) as.data.frame(x),
  array3     = function(x) array(x, c(NROW(x), NCOL(x), 1)),
  dup        = function(x) rep(x, length.out = 2^20),  # a long list sharing its elements
  dup5e4     = function(x) rep(x, length.out = 50000),
  rev        = function(x) rev(x),
  descending = function(x) sort(x, decreasing = TRUE),
  # "dim" attributes that disagree with the length
  dimbig     = function(x) corrupt_dim(x, c(NROW(x) + 1L, NCOL(x))),
  dimsmall   = function(x) corrupt_dim(x, c(max(NROW(x) - 1L, 0L), NCOL(x))),
  dimneg     = function(x) corrupt_dim(x, -c(NROW(x), NCOL(x))),  # product = length
  dimna      = function(x) corrupt_dim(x, c(NA_integer_, NCOL(x))),
  dimdouble  = function(x) corrupt_dim(x, as.double(c(NROW(x), NCOL(x)))),
  dimhuge    = function(x) corrupt_dim(x, c(.Machine$integer.max, .Machine$integer.max)),
  dim3       = function(x) corrupt_dim(x, c(NROW(x), NCOL(x), 2L)),
  # ALTREP objects: a compact integer sequence (made a matrix by dim<-,
  # which R expands) and wrappers around doubles and integers
  altrepseq  = function(x) keep_dim(seq_len(length(x)), x),
  altrepwrap = function(x) altrep_wrap(x),
  altrepint  = function(x) altrep_wrap(keep_dim(as.integer(round(x)), x)),
  # a long list sharing its elements, a million and a half of them
  dup1e6     = function(x) rep(x, length.out = 1.5e6),
  # code, names and promises where data belong: none of them may run
  call       = function(x) code_call(x),
  formula    = function(x) y ~ x,
  environment = function(x) code_env(),
  promise    = function(x) promise_list(code_call(x), if (is.list(x)) x[-1] else list()),
  # sequences that R keeps unexpanded: 24 GB and 8 GB once expanded
  altrep3e9  = function(x) 1:3e9,
  altrepint2e9 = function(x) 1:2e9
)

# Replaces the part of args at path (a character vector: names and positions)
# by fun(part); a NULL result is stored as an element, not a deletion.
edit_at <- function(args, path, fun) {
  key <- path[[1]]
  if (grepl("^[0-9]+$", key)) key <- as.integer(key)
  if (length(path) == 1) {
    args[key] <- list(fun(args[[key]]))
  } else {
    args[[key]] <- edit_at(args[[key]], path[-1], fun)
  }
  args
}

# "yList1[[2]][[1]]" -> c("yList1", "2", "1")
parse_target <- function(target)
  regmatches(target, gregexpr("[A-Za-z0-9_]+", target))[[1]]

# The table of malformed inputs, and its rows for one entry point.
read_cases <- function(file = testthat::test_path("malformed-cases.csv"))
  utils::read.csv(file, comment.char = "#", stringsAsFactors = FALSE, strip.white = TRUE)
entry_rows <- function(cases, entry)
  cases[vapply(strsplit(cases$entry, ";", fixed = TRUE), function(e) entry %in% e, NA), ,
        drop = FALSE]
case_args <- function(entry, row) {
  if (row$target == ".args") return(arg_breakers[[row$how]](fixture(entry, row$fixture)))
  edit_at(fixture(entry, row$fixture), parse_target(row$target), breakers[[row$how]])
}

# A few labelled calls of one entry point for the repeated checks: the valid
# fixtures, then error rows (and value rows) spread over the table.
sample_calls <- function(entry, cases, n_error = 4, n_value = 1,
                         variants = c("small", "big")) {
  if (entry %in% c("computeLL", "computeDeriv")) variants <- c("one", "two_big")
  calls <- stats::setNames(lapply(variants, function(v) fixture(entry, v)),
                           paste("valid", variants))
  rows <- entry_rows(cases, entry)
  pick <- function(r, n) r[unique(round(seq(1, nrow(r), length.out = min(n, nrow(r))))), ,
                           drop = FALSE]
  rows <- rbind(pick(rows[rows$expect != "value", ], n_error),
                pick(rows[rows$expect == "value", ], n_value))
  for (i in seq_len(nrow(rows)))
    calls[[sprintf("%s <- %s (%s)", rows$target[i], rows$how[i], rows$fixture[i])]] <-
      case_args(entry, rows[i, ])
  calls
}
