# Workers started as parallel starts them on other machines: through a
# remote-shell command, with explicit host names and master address, in an
# environment of their own (no library paths inherited), talking to this
# process only over TCP.  The remote shell here is a stand-in that runs the
# command on this machine; everything else is the route of a real cluster of
# machines, so the results show that nothing relies on shared memory.

# a remote shell of sh; addresses 127.0.0.2 and up answer on Linux, not on
# macOS without configuring them
skip_on_os(c("windows", "mac"))

test_that("workers on loopback hosts give the single-process results", {
  rsh <- file.path(tempdir(), "kinlik-remote-shell")
  # Under the sanitizers the instrumented library needs their runtime loaded
  # first in every process, as a host running that build would have it; the
  # environment is otherwise bare.
  keep <- c("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
  keep <- keep[nzchar(Sys.getenv(keep))]
  pass <- paste(sprintf("%s=%s", keep, shQuote(Sys.getenv(keep))), collapse = " ")
  writeLines(c("#!/bin/sh",
               "# rsh HOST COMMAND: the command, in an environment as bare as a fresh login's",
               "shift",
               sprintf("exec env -i PATH=\"$PATH\" HOME=\"$HOME\" %s sh -c \"$*\"", pass)), rsh)
  Sys.chmod(rsh, "0755")
  hosts <- c("127.0.0.2", "127.0.0.3")
  cl <- parallel::makePSOCKcluster(hosts, rshcmd = rsh, master = "127.0.0.1")
  on.exit(stop_workers(cl))
  # functions sent to the workers live in the global environment, so that
  # reading them does not load kinlik there
  bare <- function(f) { environment(f) <- globalenv(); f }
  info <- parallel::clusterCall(cl, bare(function() list(pid = Sys.getpid(), libs = Sys.getenv("R_LIBS"))))
  expect_identical(vapply(cl, `[[`, "", "host"), hosts)
  expect_false(any(vapply(info, `[[`, 0L, "pid") == Sys.getpid()))
  expect_identical(vapply(info, `[[`, "", "libs"), c("", ""))

  pack <- sim_family_pack(c(30, 4, 9, 2, 17), seed = 31)
  # Where kinlik is installed in R's default library (as `make install`
  # does), the bare workers find it; otherwise they must be told where it is.
  found <- unlist(parallel::clusterCall(cl, bare(function()
    nzchar(system.file(package = "kinlik")))))
  if (!any(found))
    expect_error(kinlik:::make_pack_evaluator(pack, cl),
                 "2 of the 2 workers of 'cl' cannot load kinlik")
  parallel::clusterCall(cl, bare(function(p) .libPaths(p)), .libPaths())

  # sums over the workers in another order than in one process: a few units
  # in the last place
  cases <- list(twins = sim_twin_pack(150, seed = 32), families = pack,
                two_traits = sim_twin_pack(100, T = 2L, seed = 33))
  for (nm in names(cases)) {
    pk <- cases[[nm]]
    pt <- pack_point(pk)
    ref <- kinlik:::make_pack_evaluator(pk)$eval(pt$beta, pt$sigma, 3L)
    ev <- kinlik:::make_pack_evaluator(pk, cl, list(timeout = 60))
    got <- ev$eval(pt$beta, pt$sigma, 3L)
    ev$close()
    expect_identical(ev$workers, 2L, info = nm)
    for (part in c("loglik", "gradient", "hessian", "scores"))
      expect_equal(got[[part]], ref[[part]], tolerance = 1e-12, info = paste(nm, part))
  }

  # the fitter over these workers
  tw <- simTwins(nMZ = 80, nDZ = 80, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 34)
  kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  one <- kinFit(kd)
  two <- kinFit(kd, cl = cl)
  # the same Newton path; only the order of the sums differs
  expect_equal(two$loglik, one$loglik, tolerance = 1e-12)
  expect_equal(coef(two), coef(one), tolerance = 1e-10)

  # a stopped worker is named by its host
  pid <- info[[2L]]$pid
  tools::pskill(pid, tools::SIGSTOP)
  on.exit(tools::pskill(pid, tools::SIGCONT), add = TRUE, after = FALSE)
  expect_error(kinlik:::make_pack_evaluator(cases$twins, cl, list(timeout = 0.5)),
               sprintf("worker 2 of 'cl' \\(127.0.0.3, pid %d\\) did not finish", pid))
  tools::pskill(pid, tools::SIGCONT)
})
