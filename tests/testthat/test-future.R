# The mapping over the user's future plan: results in order and equal for
# every plan, random streams that do not depend on where a piece runs, one
# evaluator thread on a worker, the refusal of a worker with another
# kinlik, and an interrupt that leaves the session and the plan usable.

kin_map <- kinlik:::kin_map

test_that("a sequential map is lapply() and leaves the random state alone", {
  set.seed(4)
  before <- .Random.seed
  out <- kin_map(list(a = 1, b = 2, c = 3), function(x, k) x * k, k = 10)
  expect_identical(out, list(a = 10, b = 20, c = 30))
  expect_identical(.Random.seed, before)
  # a fixed seed gives the same streams every time and no change outside
  r1 <- kin_map(1:3, function(x) runif(2), seed = 7)
  r2 <- kin_map(1:3, function(x) runif(2), seed = 7)
  expect_identical(r1, r2)
  expect_identical(.Random.seed, before)
  expect_false(identical(r1[[1]], r1[[2]]))
  expect_error(kin_map(1:2, identity, seed = "a"), "'seed' must be TRUE, FALSE or one number")
  # a time limit stops the map with an error that says so, and is lifted after it
  slow <- function(x) { t0 <- Sys.time(); while (Sys.time() - t0 < 5) NULL; x }
  t0 <- proc.time()[["elapsed"]]
  expect_error(kin_map(1:2, slow, timeout = 0.5), "did not finish within the time limit of 0.5 s")
  expect_identical(kin_map(1:2, function(x) { Sys.sleep(0.3); x }, timeout = 1), list(1L, 2L))
  expect_lt(proc.time()[["elapsed"]] - t0, 4)
  expect_identical(kin_map(1:2, function(x) { Sys.sleep(0.7); x }), list(1L, 2L))
  expect_error(kin_map(1:2, identity, timeout = 0), "'timeout' must be a number of seconds")
})

test_that("results, random streams and scans are the same on multisession workers", {
  skip_if_not(have_future(), "future.apply is not installed")
  draw <- function(x) c(x, stats::rnorm(3), getOption("kinlik.threads", NA))
  set.seed(11); seq_fixed <- kin_map(1:5, draw, seed = 3)
  set.seed(11); seq_true <- kin_map(1:5, draw, seed = TRUE)
  sd <- scan_twins(ntraits = 6, seed = 13)
  s_seq <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity")
  with_multisession(2, {
    set.seed(11); par_fixed <- kin_map(1:5, draw, seed = 3)
    set.seed(11); par_true <- kin_map(1:5, draw, seed = TRUE)
    pids <- unlist(kin_map(1:4, function(x) Sys.getpid()))
    s_par <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity")
    s_chunks <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity",
                        chunk_size = 1)
  })
  expect_false(Sys.getpid() %in% pids)
  # the random numbers, apart from the thread setting, which is 1 on a worker
  strip <- function(r) lapply(r, function(v) v[1:4])
  expect_identical(strip(par_fixed), strip(seq_fixed))
  expect_identical(strip(par_true), strip(seq_true))
  expect_identical(vapply(par_fixed, `[`, 0, 5), rep(1, 5))
  expect_identical(as.data.frame(s_par), as.data.frame(s_seq))
  expect_identical(as.data.frame(s_chunks), as.data.frame(s_seq))
  expect_identical(s_par$workers, 2L)
})

test_that("profile intervals under a plan of workers are the sequential ones", {
  skip_if_not(have_future(), "future.apply is not installed")
  # one-trait twin fits profile in this process whatever the plan, two
  # traits on the workers: the ends must be the sequential ones to the bit,
  # for an interior estimate (C), one held at its bound (D of an ADE fit)
  # and a genetic correlation
  tw <- simTwins(nMZ = 400, nDZ = 400, A = 0.5, C = 0.2, E = 0.3, slope = 0.4, seed = 21)
  tw$y[c(3, 50, 77)] <- NA
  tw2 <- simTwins(nMZ = 300, nDZ = 300, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 22)
  fits <- list(ace = kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity"),
               ade = kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                            components = c("A", "D", "E")),
               two = kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity"))
  parms <- list(ace = c("h2", "C", "x"), ade = c("h2", "D"), two = c("cor:A[y1,y2]", "h2[y2]"))
  intervals <- function() lapply(names(fits), function(nm)
    list(confint(fits[[nm]], parms[[nm]]), confint(fits[[nm]], parms[[nm]], method = "adjusted")))
  seq_ci <- intervals()
  with_multisession(2, par_ci <- intervals())
  for (i in seq_along(fits))
    for (k in 1:2) expect_identical(par_ci[[i]][[k]], seq_ci[[i]][[k]], info = paste(names(fits)[i], k))
})

test_that("a worker whose kinlik is not the session's is refused", {
  skip_if_not(have_future(), "future.apply is not installed")
  # the check itself, as a worker runs it
  me <- kinlik:::kin_build()
  expect_silent(kinlik:::check_kin_build(me))
  expect_error(kinlik:::check_kin_build(replace(me, "version", "9.9.9")),
               "has kinlik [0-9.]+, the session kinlik 9\\.9\\.9")
  expect_error(kinlik:::check_kin_build(replace(me, "stamp", "0")),
               "another build of kinlik")
  # a real worker that loads an older copy first
  lib <- other_kinlik("0.0.1")
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # (one multisession worker would be this process: two)
  future::plan(future::multisession, workers = 2, rscript_libs = c(lib, .libPaths()))
  expect_error(suppressMessages(kin_map(1:2, function(x) x)),
               "has kinlik 0\\.0\\.1, the session kinlik")
})

test_that("an interrupted or timed-out map on multisession workers leaves the session and plan usable", {
  skip_if_not(have_future(), "future.apply is not installed")
  skip_on_os("windows")
  f <- child_result(c(
    'suppressMessages(library(kinlik))',
    'set.seed(1)',
    'tw <- simTwins(nMZ = 500, nDZ = 500, A = 0.5, C = 0.2, E = 0.3, seed = 1)',
    'Y <- matrix(rnorm(nrow(tw) * 400), nrow(tw)) + tw$y',
    'small <- Y[, 1:3]',
    'ref <- kinScan(small, ~ 1, data = tw, id = "pair", zygosity = "zygosity")',
    'future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())',
    'system(sprintf("(sleep 3; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)',
    't0 <- proc.time()[["elapsed"]]',
    'first <- tryCatch({ for (i in 1:20) kinScan(Y, ~ 1, data = tw, id = "pair", zygosity = "zygosity",',
    '                                           chunk_size = 10); "finished" },',
    '  interrupt = function(c) "interrupted", error = function(e) "interrupted")',
    'took <- proc.time()[["elapsed"]] - t0',
    'again <- kinScan(small, ~ 1, data = tw, id = "pair", zygosity = "zygosity")',
    'same <- identical(as.data.frame(again), as.data.frame(ref))',
    '# a map that runs out of time, and the plan after it',
    'slow <- function(x) { t0 <- Sys.time(); while (Sys.time() - t0 < 30) NULL; x }',
    'timed <- tryCatch(kinlik:::kin_map(1:4, slow, timeout = 2), error = function(e) "timeout")',
    'after <- kinScan(small, ~ 1, data = tw, id = "pair", zygosity = "zygosity")',
    'same2 <- identical(as.data.frame(after), as.data.frame(ref))',
    'cat("RESULT", first, took, same, again$workers, timed, same2, "\\n")'))
  expect_identical(f[2], "interrupted")
  # the interrupt arrives at 3 s; the uninterrupted scans take far longer
  expect_lt(as.numeric(f[3]), 20)
  expect_identical(f[4], "TRUE")
  expect_identical(f[5], "2")
  expect_identical(f[6:7], c("timeout", "TRUE"))
})
