# Threads from R: the count an evaluation uses (kinControl(threads =), the
# option kinlik.threads, KINLIK_THREADS; the limit under R CMD check and in
# forked workers), fits on several threads, and the setting restored.

get_threads <- function() as.integer(.Call("kl_threads", NULL, PACKAGE = "kinlik"))

# Eight families of 30 with a kernel of their own (not the twin route, so
# the evaluator cuts the work into several blocks).
thread_families <- function(seed = 2) {
  set.seed(seed)
  n <- 30
  fams <- replicate(8, {
    Z <- matrix(rnorm(n * 10), n)
    K <- tcrossprod(Z) / 10
    K <- K / mean(diag(K))
    x <- rnorm(n)
    y <- drop(1 + 0.5 * x + t(chol(0.6 * K + 0.4 * diag(n))) %*% rnorm(n))
    list(y = y, x = cbind(1, x), k = list(A = K, E = diag(n)))
  }, simplify = FALSE)
  kinLists(lapply(fams, `[[`, "y"), lapply(fams, `[[`, "x"), lapply(fams, `[[`, "k"))
}

test_that("the thread count follows the control, the option and the environment", {
  withr_opt <- function(val, code) {
    old <- options(kinlik.threads = val); on.exit(options(old)); code
  }
  old_env <- Sys.getenv(c("KINLIK_THREADS", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  on.exit(for (nm in names(old_env))
    if (is.na(old_env[[nm]])) Sys.unsetenv(nm) else do.call(Sys.setenv, as.list(old_env[nm])))
  Sys.unsetenv(c("KINLIK_THREADS", "_R_CHECK_LIMIT_CORES_"))
  et <- kinlik:::eval_threads
  cases <- list(
    list(opt = NULL, env = "", ctl = NULL, want = 1L, info = "nothing set: one thread"),
    list(opt = NULL, env = "3", ctl = NULL, want = 3L, info = "environment"),
    list(opt = 4, env = "3", ctl = NULL, want = 4L, info = "the option wins"),
    list(opt = 4, env = "3", ctl = 2L, want = 2L, info = "kinControl() wins"),
    list(opt = 8, env = "", ctl = NULL, lim = "TRUE", want = 2L, info = "R CMD check: at most 2"),
    list(opt = 1, env = "", ctl = NULL, lim = "TRUE", want = 1L, info = "R CMD check, 1 stays 1"),
    list(opt = 8, env = "", ctl = NULL, lim = "false", want = 8L, info = "limit switched off"))
  for (cs in cases) {
    if (nzchar(cs$env)) Sys.setenv(KINLIK_THREADS = cs$env) else Sys.unsetenv("KINLIK_THREADS")
    if (!is.null(cs$lim)) Sys.setenv("_R_CHECK_LIMIT_CORES_" = cs$lim)
    else Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    got <- withr_opt(cs$opt, et(kinControl(threads = cs$ctl)))
    expect_identical(got, cs$want, info = cs$info)
  }
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  # errors name where the bad value came from
  expect_error(kinControl(threads = 0), "'threads' must be one whole number of threads >= 1")
  expect_error(kinControl(threads = 1.5), "'threads'")
  expect_error(withr_opt("many", et()), "option 'kinlik.threads'")
  Sys.setenv(KINLIK_THREADS = "-1")
  expect_error(withr_opt(NULL, et()), "environment variable KINLIK_THREADS")
  Sys.unsetenv("KINLIK_THREADS")
})

test_that("a forked worker leaves the count to the compiled side and fits alike", {
  skip_on_os("windows")
  kl <- thread_families()
  f <- kinFit(kl, control = kinControl(threads = 2))
  # the parent has used its threads; the fork must not start a pool of its own
  job <- parallel::mcparallel({
    before <- get_threads()
    g <- kinFit(kl, control = kinControl(threads = 4))
    list(none = is.null(kinlik:::eval_threads(kinControl(threads = 4))),
         same = identical(get_threads(), before), coef = coef(g))
  })
  r <- parallel::mccollect(job, wait = TRUE, timeout = 60)[[1]]
  expect_true(r$none)
  expect_true(r$same)
  # one thread in the fork against two here: the regrouped sums, ~1e-12
  expect_equal(r$coef, coef(f), tolerance = 1e-10)
})

test_that("fits on 1, 2 and 4 threads agree and leave the setting as it was", {
  kl <- thread_families()
  before <- get_threads()
  f0 <- kinFit(kl)
  fits <- lapply(c(1L, 2L, 4L), function(n) kinFit(kl, control = kinControl(threads = n)))
  for (f in fits) {
    # the same blocks for every count, and one thread when nothing is set
    expect_identical(coef(f), coef(fits[[1]]))
    expect_identical(coef(f), coef(f0))
    expect_identical(f$loglik, f0$loglik)
  }
  expect_identical(get_threads(), before)
  # an error inside a fit restores the setting too
  ev <- kinlik:::make_pack_evaluator(kinlik:::pack_data(kl), control = kinControl(threads = 3))
  expect_error(ev$eval(matrix(0, 2), list(matrix(1), matrix(1, 2)), 2L))
  expect_identical(get_threads(), before)
})
