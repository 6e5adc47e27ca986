# A user interrupt stops a long computation soon after it arrives, unwinds
# the C++ code (nothing is kept: R's memory in use is the same after
# interrupted calls as before them) and leaves the session usable.  This
# holds for the direct route too (a cluster whose V is not exactly
# symmetric), whose factorisations of large V are made in blocks; what stays
# a single LAPACK call there is a V that is banded or triangular, or one
# that Armadillo finds singular and solves approximately, bounded by the time
# of one factorisation of that V (about 4 s at n = 3000 here).  Each case
# runs in a child R process that sends itself SIGINT from a background shell
# after a delay; the uninterrupted calls take 15 to 20 seconds here, so an
# interrupt that is only seen when the call returns fails the bound.  The
# bound is generous (4 s after the signal, against about 0.3 s measured) so
# that a loaded machine does not fail it.

interrupt_child <- function(case, delay = 1) {
  f <- child_result(c(
    'suppressMessages(library(kinlik))',
    sprintf('case <- "%s"; delay <- %g', case, delay),
    'kin <- function(n) { A <- matrix(0.25, n, n); diag(A) <- 1; list(A, matrix(1, n, n), diag(n)) }',
    'none <- list(); set.seed(1)',
    'S1 <- list(matrix(0.3), matrix(0.2), matrix(0.5))',
    'S2 <- list(matrix(c(0.3, 0.1, 0.1, 0.3), 2), matrix(c(0.2, 0.05, 0.05, 0.2), 2), diag(0.5, 2))',
    'run <- switch(case,',
    '  deriv_one = { n <- 2500; K <- kin(n)',
    '    function() computeDeriv(list(rnorm(n)), list(matrix(1, n, 1)), list(K), none, none,',
    '                            none, none, matrix(0), S1) },',
    '  deriv_two = { n <- 1250; K <- kin(n)',
    '    function() computeDeriv(list(rnorm(n)), list(matrix(1, n, 1)), list(K), list(rnorm(n)),',
    '                            list(matrix(1, n, 1)), list(K), list(K), matrix(0, 1, 2), S2) },',
    '  ll_big = { n <- 4500; K <- kin(n)',
    '    function() computeLL(list(rnorm(n)), list(matrix(1, n, 1)), list(K), none, none, none,',
    '                         none, matrix(0), S1) },',
    '  many = { nK <- 2e5; n <- 30; K <- kin(n)',
    '    function() computeDeriv(rep(list(rnorm(n)), nK), rep(list(matrix(1, n, 1)), nK),',
    '                            rep(list(K), nK), none, none, none, none, matrix(0), S1) },',
    '  direct_ll = { n <- 3000; K <- kin(n); K[[1]][1, 2] <- K[[1]][1, 2] + 1e-3',
    '    function() computeLL(list(rnorm(n)), list(matrix(1, n, 1)), list(K), none, none, none,',
    '                         none, matrix(0), S1) },',
    '  direct_deriv = { n <- 1500; K <- kin(n); K[[1]][1, 2] <- K[[1]][1, 2] + 1e-3',
    '    function() computeDeriv(list(rnorm(n)), list(matrix(1, n, 1)), list(K), none, none,',
    '                            none, none, matrix(0), S1) })',
    'once <- function() {',
    '  system(sprintf("(sleep %g; kill -INT %d) >/dev/null 2>&1", delay, Sys.getpid()), wait = FALSE)',
    '  t0 <- proc.time()[["elapsed"]]',
    '  res <- tryCatch({ run(); "finished" }, interrupt = function(c) "interrupted")',
    '  c(res, format(proc.time()[["elapsed"]] - t0 - delay))',
    '}',
    'cells <- function() sum(gc(full = TRUE)[, 1])',
    'first <- once(); second <- once(); cells(); cells(); c0 <- cells()',
    'third <- once(); c1 <- cells()',
    'll <- computeLL(list(c(1, 2)), list(matrix(1, 2, 1)), list(kin(2)), none, none, none, none,',
    '                matrix(0), S1)',
    'cat("RESULT", first, second, third, c1 - c0, sink.number(), is.finite(ll), "\\n")'))
  list(outcome = f[c(2, 4, 6)], after = as.numeric(f[c(3, 5, 7)]), cells = as.numeric(f[8]),
       sinks = as.integer(f[9]), usable = f[10] == "TRUE")
}

check_interrupt <- function(case) {
  r <- interrupt_child(case)
  expect_identical(r$outcome, rep("interrupted", 3), info = case)
  # seconds from the signal to the interrupt
  expect_true(all(r$after < 4), info = paste(case, paste(r$after, collapse = " ")))
  # R objects in use after one more interrupted call: the same, up to the few
  # cells a call of the test's own R code may leave behind (the first calls
  # warm R's own caches and compile the test's functions)
  expect_lt(abs(r$cells), 100, label = paste(case, "change of cells in use"))
  expect_identical(r$sinks, 0L, info = paste(case, "the wrapper's sink is undone"))
  expect_true(r$usable, info = case)
}

test_that("an interrupt stops computeDeriv on one cluster of 2500", {
  skip_on_os("windows")
  check_interrupt("deriv_one")
})

test_that("an interrupt stops computeLL on one cluster of 3000 by the direct route", {
  skip_on_os("windows")
  check_interrupt("direct_ll")
})

test_that("an interrupt stops two-block, large-cluster and many-cluster computations", {
  skip_on_os("windows")
  skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
  for (case in c("deriv_two", "ll_big", "many", "direct_deriv")) check_interrupt(case)
})
