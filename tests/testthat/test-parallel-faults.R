# Workers that stop answering, die, or whose replies are left unread by an
# interrupt: each ends in one clear error naming the worker or in a correct
# result, and the cluster stays usable where it can be.

skip_on_os("windows")        # SIGSTOP, SIGCONT and SIGINT are POSIX signals

pids_of <- function(cl) unlist(parallel::clusterCall(cl, Sys.getpid))

# The evaluator behind one interface: open(cl, timeout) gives a function of
# no arguments that evaluates once and returns the log-likelihood, and
# close().
fault_cases <- function() {
  pack <- sim_twin_pack(120, seed = 21)
  pt <- pack_point(pack)
  list(
    packed = function(cl, timeout) {
      ev <- kinlik:::make_pack_evaluator(pack, cl, list(timeout = timeout))
      list(run = function() ev$eval(pt$beta, pt$sigma, 2L)$loglik, close = ev$close)
    })
}

test_that("a stopped worker gives a time-out error naming it, and a later fit works", {
  cl <- local_workers(2)
  pid <- pids_of(cl)
  on.exit({
    tools::pskill(pid, tools::SIGCONT)
    stop_workers(cl)
  })
  cases <- fault_cases()
  for (nm in names(cases)) {
    ref <- cases[[nm]](NULL, 1)$run()
    ev <- cases[[nm]](cl, 1)
    expect_equal(ev$run(), ref, tolerance = 1e-12, info = nm)
    tools::pskill(pid[2], tools::SIGSTOP)
    expect_error(ev$run(), sprintf("worker 2 of 'cl' \\(localhost, pid %d\\) did not answer within 1 second.*restart the cluster", pid[2]),
                 info = nm)
    expect_error(ev$run(), "stopped answering earlier in this fit", info = nm)
    ev$close()
    # still stopped when the next fit starts: refused, with the same advice
    expect_error(cases[[nm]](cl, 1), sprintf("worker 2 of 'cl' .*pid %d.*did not finish its earlier work or answer within 1 second.*restart the cluster", pid[2]),
                 info = nm)
    tools::pskill(pid[2], tools::SIGCONT)
    # once it answers again, the late replies are drained and the fit is right
    ev <- cases[[nm]](cl, 30)
    expect_equal(ev$run(), ref, tolerance = 1e-12, info = nm)
    ev$close()
  }
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
})

test_that("after an interrupt the cluster gives right results to the next fit", {
  cl <- local_workers(2)
  pid <- pids_of(cl)
  on.exit({
    tools::pskill(pid, tools::SIGCONT)
    stop_workers(cl)
  })
  cases <- fault_cases()
  for (nm in names(cases)) {
    ref <- cases[[nm]](NULL, 1)$run()
    ev <- cases[[nm]](cl, 30)
    # the worker is held while this process is interrupted waiting for it
    tools::pskill(pid[1], tools::SIGSTOP)
    system2("sh", c("-c", shQuote(sprintf("sleep 0.5; kill -INT %d", Sys.getpid()))),
            wait = FALSE)
    got <- tryCatch(ev$run(), interrupt = function(e) "interrupted")
    expect_identical(got, "interrupted", info = nm)
    tools::pskill(pid[1], tools::SIGCONT)
    ev$close()
    ev <- cases[[nm]](cl, 30)
    expect_equal(ev$run(), ref, tolerance = 1e-12, info = nm)
    expect_equal(ev$run(), ref, tolerance = 1e-12, info = nm)
    ev$close()
    # replies never read at all (the fit ended without closing) are drained
    # by the next fit
    ev <- cases[[nm]](cl, 30)
    pool <- kinlik:::open_pool(cl, 2, 30)
    kinlik:::pool_send(pool, 1:2, Sys.sleep, list(list(0.3), list(0.3)))
    kinlik:::pool_send(pool, 1:2, Sys.getpid, list(list(), list()))
    expect_equal(ev$run(), ref, tolerance = 1e-12, info = nm)
    ev$close()
  }
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
})

test_that("a killed worker gives one clear error naming it", {
  cl <- local_workers(3)
  pid <- pids_of(cl)
  on.exit({
    tools::pskill(pid, tools::SIGKILL)
    stop_workers(cl)
  })
  cases <- fault_cases()
  ev <- cases$packed(cl, 30)
  ev$run()
  last <- length(cl)
  tools::pskill(pid[last], tools::SIGKILL)
  Sys.sleep(0.2)
  msg <- sprintf("worker %d of 'cl' \\(localhost, pid %d\\) has stopped or its connection is broken.*restart the cluster", last, pid[last])
  expect_error(ev$run(), msg)
  ev$close()
  for (nm in names(cases))
    for (attempt in 1:2) expect_error(cases[[nm]](cl, 30), msg, info = paste(nm, attempt))
  # the workers left are fine
  ev <- cases$packed(cl[-last], 30)
  expect_equal(ev$run(), cases$packed(NULL, 1)$run(), tolerance = 1e-12)
  ev$close()
})

test_that("parallel evaluations and fits leave the random number state alone", {
  cl <- local_workers(2)
  on.exit(stop_workers(cl))
  pack <- sim_twin_pack(50, seed = 23)
  pt <- pack_point(pack)
  kd <- kinData(y ~ x, data = simTwins(40, 40, 0.5, 0.2, 0.3, slope = 0.5, seed = 24),
                id = "pair", zygosity = "zygosity")
  runs <- list(
    packed = function() {
      ev <- kinlik:::make_pack_evaluator(pack, cl, list(timeout = 30))
      on.exit(ev$close())
      ev$eval(pt$beta, pt$sigma, 3L)
    },
    fit = function() kinFit(kd, cl = cl))
  for (nm in names(runs)) {
    set.seed(99)
    before <- .Random.seed
    runs[[nm]]()
    expect_identical(.Random.seed, before, info = nm)
    # and no state is created where there was none
    rm(".Random.seed", envir = globalenv())
    runs[[nm]]()
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE), info = nm)
  }
})

test_that("clusters that cannot be used are refused", {
  pack <- sim_twin_pack(10, seed = 25)
  expect_error(kinlik:::make_pack_evaluator(pack, list(1, 2)),
               "'cl' must be a cluster made by parallel::makeCluster")
  expect_error(kinlik:::make_pack_evaluator(pack, structure(list(list(host = "x")),
                                                            class = "cluster")),
               "worker 1 of 'cl' has no socket connection")
  cl <- parallel::makePSOCKcluster(1)
  on.exit(stop_workers(cl))
  expect_error(kinlik:::make_pack_evaluator(pack, cl, list(timeout = -1)),
               "'timeout' in 'control' must be a positive number")
  # a worker that does not find kinlik says so (and is not lost by asking);
  # the function sent must not live in an environment of kinlik, which the
  # worker would load to read it
  bare <- function(p) .libPaths(p)
  environment(bare) <- globalenv()
  parallel::clusterCall(cl, bare, .Library)
  if (!any(file.exists(file.path(c(.Library.site, .Library), "kinlik")))) {
    expect_error(kinlik:::make_pack_evaluator(pack, cl),
                 "1 of the 1 workers of 'cl' cannot load kinlik.*clusterCall\\(cl, function\\(p\\) .libPaths\\(p\\)")
    expect_identical(unlist(parallel::clusterCall(cl, function() 42)), 42)
  }
})

test_that("kinFit() with a stopped, interrupted or killed worker", {
  cl <- local_workers(2)
  pid <- pids_of(cl)
  on.exit({
    tools::pskill(pid, tools::SIGCONT)
    tools::pskill(pid, tools::SIGKILL)
    stop_workers(cl)
  })
  kd <- kinData(y ~ x, data = simTwins(150, 150, 0.5, 0.2, 0.3, slope = 0.5, seed = 26),
                id = "pair", zygosity = "zygosity")
  ref <- kinFit(kd)
  # same Newton path, sums in another order: the log-likelihood to rounding
  expect_equal(kinFit(kd, cl = cl)$loglik, ref$loglik, tolerance = 1e-12)
  tools::pskill(pid[2], tools::SIGSTOP)
  expect_error(kinFit(kd, cl = cl, control = kinControl(timeout = 1)),
               sprintf("worker 2 of 'cl' \\(localhost, pid %d\\) did not .*within 1 second", pid[2]))
  system2("sh", c("-c", shQuote(sprintf("sleep 0.5; kill -INT %d", Sys.getpid()))), wait = FALSE)
  got <- tryCatch(kinFit(kd, cl = cl), interrupt = function(e) "interrupted")
  expect_identical(got, "interrupted")
  tools::pskill(pid[2], tools::SIGCONT)
  fit <- kinFit(kd, cl = cl)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  expect_identical(fit$workers, 2L)
  tools::pskill(pid[1], tools::SIGKILL)
  Sys.sleep(0.2)
  expect_error(kinFit(kd, cl = cl),
               sprintf("worker 1 of 'cl' \\(localhost, pid %d\\) has stopped or its connection is broken", pid[1]))
})

test_that("chunks of a fit that never closed are swept off the workers by the next", {
  cl <- local_workers(2)
  on.exit(stop_workers(cl))
  pack <- sim_twin_pack(40, seed = 27)
  stored <- function() unlist(parallel::clusterCall(cl, function()
    length(ls(asNamespace("kinlik")$chunk_store))))
  local(kinlik:::make_pack_evaluator(pack, cl, list(timeout = 30)))   # never closed
  expect_identical(stored(), c(1L, 1L))
  invisible(gc())
  ev <- kinlik:::make_pack_evaluator(pack, cl, list(timeout = 30))
  expect_identical(stored(), c(1L, 1L))    # the new fit's chunk only
  ev$close()
  expect_identical(stored(), c(0L, 0L))
})

test_that("an error on a worker names it and leaves the fit's workers usable", {
  cl <- local_workers(2)
  on.exit(stop_workers(cl))
  pack <- sim_twin_pack(60, seed = 28)
  pt <- pack_point(pack)
  ev <- kinlik:::make_pack_evaluator(pack, cl, list(timeout = 30))
  on.exit(ev$close(), add = TRUE, after = FALSE)
  # a beta of the wrong size is refused by the engine on the worker
  expect_error(ev$eval(matrix(0, 5, 1), pt$sigma, 2L),
               "worker [12] of 'cl' \\(localhost, pid [0-9]+\\) failed: .*beta")
  expect_equal(ev$eval(pt$beta, pt$sigma, 2L)$loglik,
               kinlik:::make_pack_evaluator(pack)$eval(pt$beta, pt$sigma, 2L)$loglik,
               tolerance = 1e-12)
  # every reply of the failed call was read: parallel's own calls are in step
  expect_identical(unlist(parallel::clusterCall(cl, function() 42)), c(42, 42))
})
