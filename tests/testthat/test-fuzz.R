# A seeded generator of random argument combinations: thousands of calls per
# entry point, each on a valid fixture with one to three parts replaced by a
# breaker of the table (among them "dim" attributes that disagree with the
# length, and ALTREP objects) or by a random R object, and some of them made
# with too few or too many arguments.  The only outcomes allowed are
# a value or an R error; a crash, an out-of-bounds access or a failed
# allocation stops the process, which under the sanitizers (tools/sanitize.sh)
# is reported with the offending stack.  Slow: runs with KINLIK_SLOW_TESTS=true;
# KINLIK_FUZZ_CALLS sets the calls per entry point (default 3000) and
# KINLIK_FUZZ_SEED the seed.  With KINLIK_FUZZ_TRACE=true every call is
# announced on stderr before it is made, to find the one that stops a run.

# A random R object: numbers (with NA, NaN, Inf), matrices of random or
# extreme dimensions, integers, characters, lists, functions, data frames,
# and code where data belong: calls, symbols, formulas, environments whose
# bindings run code, lists holding a promise, long unexpanded sequences.
random_object <- function(depth = 0) {
  n <- sample(c(0:4, 17:20), 1)
  num <- function(n) {
    x <- rnorm(n)
    if (n > 0 && runif(1) < 0.3) x[sample(n, 1)] <- sample(c(NA, NaN, Inf, -Inf, 1e308), 1)
    x
  }
  switch(sample(18, 1),
         num(n),
         matrix(num(n * 2), n, 2),
         { r <- sample(0:5, 1); c <- sample(0:5, 1); matrix(num(r * c), r, c) },
         matrix(0, sample(c(2^20, .Machine$integer.max, 65536, 50000), 1), 0),
         matrix(0, 0, sample(c(2^20, .Machine$integer.max), 1)),
         sample(c(-1L, 0L, 1L, 2L, .Machine$integer.max, NA_integer_), 1),
         rep("a", n),
         if (depth < 2) lapply(seq_len(sample(0:3, 1)), function(i) random_object(depth + 1))
         else NULL,
         NULL,
         function(x) x,
         data.frame(a = num(2)),
         array(num(8), c(2, 2, 2)),
         code_call(num(n)),
         as.name(sample(c("x", "no_such_object", "T", "pi"), 1)),
         y ~ x,
         code_env(),
         promise_list(code_call(matrix(num(4), 2, 2)), list(matrix(1))),
         sample(list(1:3e9, 1:2e9, 2147483648:2147483660), 1)[[1]])
}

# Paths into an argument list: top-level names, then positions into lists.
random_path <- function(args) {
  path <- sample(names(args), 1)
  x <- args[[path]]
  while (is.list(x) && is.null(attr(x, "holds_promise")) && length(x) > 0 && runif(1) < 0.6) {
    i <- sample(length(x), 1)
    path <- c(path, as.character(i))
    x <- x[[i]]
  }
  path
}

# Breakers for the generator: those of the table except the long list, whose
# valid uses are merely slow.  A part that is already of extreme dimensions
# is left as it is: binding a column to a 2147483647 x 0 matrix would make R
# itself allocate 16 GiB.
# An object whose "dim" is already corrupt is left alone too: R's own
# subsetting and binding trust "dim" and would read past its end.  So is a
# long unexpanded sequence, which R would expand to change it (8 GB and more).
dims_fit_length <- function(x) {
  d <- attr(x, "dim")
  is.null(d) || (is.integer(d) && !anyNA(d) && all(d >= 0) && prod(as.numeric(d)) == length(x))
}
fuzz_breakers <- lapply(breakers[setdiff(names(breakers), c("dup", "dup1e6"))], function(b)
  function(x) if (!is.null(attr(x, "holds_promise")) || !dims_fit_length(x) ||
                  length(x) > 1e7 || (!is.null(dim(x)) && max(dim(x)) > 1e5)) x else b(x))
dim_breakers <- grep("^dim", names(fuzz_breakers), value = TRUE)

# The fixtures set their own seeds, so the generator seeds again after one.
# The arguments carry, as attribute "mutations", the kinds of change made:
# "dim" for a corrupt "dim", "count" for a wrong number of arguments, and
# as attribute "interface" the way of calling: mostly .Call, and now and then
# an interface the routine is not registered for, or a symbol of the library
# that is no routine at all.
random_call <- function(entry, seed) {
  variants <- if (entry %in% c("computeLL", "computeDeriv")) c("one", "two", "one_big", "two_big")
              else c("small", "big")
  args <- fixture(entry, variants[seed %% length(variants) + 1])
  set.seed(seed)
  kinds <- character(0)
  for (k in seq_len(sample(3, 1))) {
    path <- random_path(args)
    u <- runif(1)
    # a fifth of the changes corrupt a "dim", half use the other breakers
    name <- if (u < 0.2) sample(dim_breakers, 1)
            else if (u < 0.7) sample(names(fuzz_breakers), 1)
            else NA
    fun <- if (is.na(name)) function(x) random_object() else fuzz_breakers[[name]]
    edited <- tryCatch(suppressWarnings(edit_at(args, path, fun)), error = function(e) NULL)
    if (!is.null(edited)) {
      args <- edited
      if (!is.na(name) && name %in% dim_breakers) kinds <- c(kinds, "dim")
    }
  }
  if (runif(1) < 0.1) {
    args <- arg_breakers[[sample(length(arg_breakers), 1)]](args)
    kinds <- c(kinds, "count")
  }
  u <- runif(1)
  how <- if (u < 0.03) ".C" else if (u < 0.06) ".External" else if (u < 0.08) "init" else ".Call"
  structure(args, mutations = kinds, interface = how)
}

# Calls entry through the interface the arguments name, quoted so that code
# among them reaches the library as it is.
fuzz_call <- function(entry, args) {
  how <- attr(args, "interface")
  if (identical(how, "init")) { entry <- "R_init_kinlik"; how <- ".Call" }
  do.call(how, c(list(entry), unname(args), list(PACKAGE = "kinlik")), quote = TRUE)
}

for (entry in names(entry_args)) {
  test_that(sprintf("%s: random arguments end in a value or an R error", entry), {
    skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
    skip_if_not(has_entry(entry), paste(entry, "is not in the library"))
    n <- as.integer(Sys.getenv("KINLIK_FUZZ_CALLS", "3000"))
    seed <- as.integer(Sys.getenv("KINLIK_FUZZ_SEED", "20261220"))
    trace <- identical(Sys.getenv("KINLIK_FUZZ_TRACE"), "true")
    before <- call_entry(entry, fixture(entry, if (entry %in% c("computeLL", "computeDeriv")) "one" else "small"))
    outcomes <- character(n)
    kinds <- character(0)
    interfaces <- character(n)
    if (trace) message("fuzz ", entry, ": ", n, " calls from seed ", seed)
    sink(nullfile()); on.exit(sink(), add = TRUE)
    for (i in seq_len(n)) {
      args <- random_call(entry, seed + i)
      kinds <- c(kinds, attr(args, "mutations"))
      interfaces[i] <- attr(args, "interface")
      if (trace) message(sprintf("fuzz %s call %d (seed %d, %s)", entry, i, seed + i,
                                 interfaces[i]))
      outcomes[i] <- tryCatch({
        # R's own coercion warnings (a double beyond the integer range) are not outcomes
        v <- suppressWarnings(fuzz_call(entry, args))
        if (!identical(attr(args, "interface"), ".Call")) "odd value"
        else if (is.numeric(v) || is.list(v)) "value" else "odd value"
      }, error = function(e) {
        if (trace) message("  error: ", conditionMessage(e))
        "error"
      })
    }
    sink(); on.exit()
    expect_false(code_has_run(), info = "code among the arguments ran")
    code_reset()
    expect_true(all(outcomes %in% c("value", "error")),
                info = paste("odd values at calls", paste(which(outcomes == "odd value"), collapse = " ")))
    # corrupt dims and wrong argument counts are among the calls
    expect_gt(sum(kinds == "dim"), n / 20)
    expect_gt(sum(kinds == "count"), n / 20)
    expect_gt(sum(interfaces != ".Call"), n / 20)
    # the generator reaches both outcomes
    expect_true(any(outcomes == "value") && any(outcomes == "error"),
                info = paste(names(table(outcomes)), table(outcomes), collapse = " "))
    expect_identical(call_entry(entry, fixture(entry, if (entry %in% c("computeLL", "computeDeriv")) "one" else "small")), before)
  })
}
