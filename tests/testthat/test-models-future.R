# kinModels() over the user's future plan: the table and the fits are those
# of the sequential run to the bit, a worker with another kinlik is refused,
# an interrupted run leaves the session and the plan usable; and the retired
# `cl =` of kinFit() warns and fits in this process.

# Skips unless multisession workers can be started and answer.
skip_without_workers <- function() {
  skip_if_not(have_future(), "future.apply is not installed")
  ok <- tryCatch(isTRUE(future::value(future::future(TRUE, seed = FALSE))),
                 error = function(e) FALSE)
  skip_if_not(ok, "multisession workers cannot be started")
}

test_that("kinModels() on multisession workers gives the sequential table and fits", {
  skip_if_not(have_future(), "future.apply is not installed")
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 61)
  tw$y[c(4, 9, 200)] <- NA
  # MZ correlation more than twice the DZ one: the family becomes ADE, and
  # ACE is prepared apart from ADE (two kinData objects)
  dom <- simTwins(nMZ = 300, nDZ = 300, A = 0.1, C = 0, E = 0.4, D = 0.5, seed = 63)
  cases <- list(
    ace = list(data = tw, formula = y ~ x, args = list()),
    wald = list(data = tw, formula = y ~ x, args = list(models = c("ACE", "AE"), ci = "Wald")),
    ade = list(data = dom, formula = y ~ 1, args = list()))
  run <- function(cs) do.call(kinModels, c(list(cs$formula, data = cs$data, id = "pair",
                                                zygosity = "zygosity"), cs$args))
  set.seed(5)
  before <- .Random.seed
  seq_runs <- lapply(cases, run)
  expect_identical(seq_runs$ade$full, "ADE")
  with_multisession(2, {
    skip_without_workers()
    par_runs <- lapply(cases, run)
  })
  # no piece draws random numbers: the session's stream is where it was
  expect_identical(.Random.seed, before)
  for (nm in names(cases)) {
    s <- seq_runs[[nm]]; p <- par_runs[[nm]]
    expect_identical(p$table, s$table, info = nm)
    expect_identical(names(p$fits), names(s$fits), info = nm)
    for (m in names(s$fits)) {
      lab <- paste(nm, m)
      # estimates, covariance and scores bit for bit; the data and pack of
      # a fit made on a worker are the session's, shared with the full fit
      for (part in c("coefficients", "vcov", "loglik", "iterations", "scores", "data", "pack"))
        expect_identical(p$fits[[m]][[part]], s$fits[[m]][[part]], info = paste(lab, part))
      # the methods work on a fit that came back from a worker
      expect_identical(confint(p$fits[[m]], method = "Wald"),
                       confint(s$fits[[m]], method = "Wald"), info = lab)
    }
  }
  # the fits of one kinData object share its data and pack, as fits made here do
  f <- par_runs$ace$fits
  expect_true(identical(f$AE$pack, f$ACE$pack) && !is.null(f$AE$pack))
})

test_that("a piece sent the statistics of the pack gives the fit and interval of the data", {
  # the pieces refit from a light pack (the groups' statistics) and light
  # data: the same fits and intervals to the bit as fits of the whole data,
  # for one trait and two
  tw <- simTwins(nMZ = 400, nDZ = 400, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 67)
  tw$y[c(3, 50, 51)] <- NA
  tw2 <- simTwins(nMZ = 200, nDZ = 200, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 65)
  cases <- list(one = list(kd = kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")),
                two = list(kd = kinData(cbind(y1, y2) ~ 1, data = tw2, id = "pair",
                                        zygosity = "zygosity")))
  for (nm in names(cases)) {
    kd <- cases[[nm]]$kd
    m <- kinModels(kd)
    full <- m$fits$ACE
    for (mod in c("AE", "CE", "E")) {
      comps <- strsplit(mod, "")[[1L]]
      drop <- setdiff(kd$components, comps)
      fixed <- kinlik:::expand_fixed(kd, stats::setNames(rep(0, length(drop)), drop))
      ref <- kinFit(kd, start = kinlik:::warm_start(kd, full, comps), fixed = fixed)
      lab <- paste(nm, mod)
      for (part in c("coefficients", "vcov", "loglik", "iterations", "boundary"))
        expect_identical(m$fits[[mod]][[part]], ref[[part]], info = paste(lab, part))
      if (nm == "one" && mod == "AE") {
        h <- heritability(ref)
        row <- m$table[m$table$model == mod, ]
        expect_identical(c(row$h2, row$lower, row$upper), c(h$estimate, h$lower, h$upper),
                         info = lab)
      }
    }
  }
  # what a piece is sent of a fit: kilobytes, where the fit holds megabytes
  # of data
  big <- simTwins(nMZ = 5000, nDZ = 5000, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 68)
  f <- kinFit(y ~ x, data = big, id = "pair", zygosity = "zygosity")
  expect_lt(length(serialize(kinlik:::light_fit(f), NULL)), 20000)
  expect_gt(length(serialize(f, NULL)), 1e6)
})

test_that("a model the data do not identify warns alike on workers and here", {
  skip_if_not(have_future(), "future.apply is not installed")
  # MZ pairs only identify A + C: ACE, fitted as a piece from the pack of
  # the full model AE, is not identified, and its warning names why (which
  # the light data of a piece cannot tell)
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 61)
  kd <- kinData(y ~ x, data = tw[tw$zygosity == "MZ", ], id = "pair", zygosity = "zygosity")
  run <- function() {
    said <- character()
    m <- withCallingHandlers(kinModels(kd, models = c("ACE", "AE"), full = "AE"),
                             warning = function(w) {
                               said <<- c(said, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
    list(m = m, said = said)
  }
  s <- run()
  expect_match(s$said, "not identified by these data: only A \\+ C is \\(no DZ pair has both twins observed\\)",
               all = FALSE)
  with_multisession(2, {
    skip_without_workers()
    p <- run()
  })
  expect_identical(p$said, s$said)
  expect_identical(p$m$table, s$m$table)
  for (part in c("coefficients", "vcov", "nullspace", "data", "pack"))
    expect_identical(p$m$fits$ACE[[part]], s$m$fits$ACE[[part]], info = part)
})

test_that("kinModels() refuses workers whose kinlik is not the session's", {
  skip_if_not(have_future(), "future.apply is not installed")
  lib <- other_kinlik("0.0.1")
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2, rscript_libs = c(lib, .libPaths()))
  skip_without_workers()
  # families whose parents are each related by a kinship of their own: no
  # two share their kernels, so the pieces go by the values and are sent to
  # the workers (twins' pieces go by group statistics and run here)
  fd <- sim_families(30)
  set.seed(66)
  fd$kinship <- lapply(fd$kinship, function(k) { k[1, 2] <- k[2, 1] <- runif(1, 0, 0.1); k })
  expect_error(suppressMessages(kinModels(y ~ age, data = fd$data, id = "fam", person = "who",
                                          kinship = fd$kinship, models = c("AE", "E"),
                                          ci = "none")),
               "has kinlik 0\\.0\\.1, the session kinlik")
})

test_that("an interrupted kinModels() on workers leaves the session and plan usable", {
  skip_if_not(slow_tests(), "slow check (KINLIK_SLOW_TESTS=true)")
  skip_if_not(have_future(), "future.apply is not installed")
  skip_on_os("windows")
  f <- child_result(c(
    'suppressMessages(library(kinlik))',
    'big <- simTwins(nMZ = 40000, nDZ = 40000, A = 0.5, C = 0.2, E = 0.3, seed = 1)',
    'small <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.2, E = 0.3, seed = 2)',
    'km <- function(d) kinModels(y ~ 1, data = d, id = "pair", zygosity = "zygosity")',
    'ref <- km(small)',
    'future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())',
    'invisible(km(small))',
    'system(sprintf("(sleep 2; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)',
    't0 <- proc.time()[["elapsed"]]',
    'first <- tryCatch({ for (i in 1:20) km(big); "finished" },',
    '  interrupt = function(c) "interrupted", error = function(e) "interrupted")',
    'took <- proc.time()[["elapsed"]] - t0',
    'again <- km(small)',
    'same <- identical(again$table, ref$table)',
    'cat("RESULT", first, took, same, "\\n")'))
  expect_identical(f[2], "interrupted")
  # the interrupt arrives at 2 s; twenty uninterrupted runs take minutes
  expect_lt(as.numeric(f[3]), 30)
  expect_identical(f[4], "TRUE")
})

test_that("kinFit(cl =) is deprecated: it warns and fits in this process", {
  tw <- simTwins(nMZ = 120, nDZ = 120, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 64)
  tw2 <- simTwins(nMZ = 100, nDZ = 100, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 65)
  cases <- list(
    one = list(f = y ~ x, d = tw, args = list()),
    two_step = list(f = cbind(y1, y2) ~ 1, d = tw2, args = list(method = "two-step")))
  # whatever was given as a cluster is not used
  cl <- structure(list(list(host = "localhost")), class = c("SOCKcluster", "cluster"))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    kd <- kinData(cs$f, data = cs$d, id = "pair", zygosity = "zygosity")
    ref <- do.call(kinFit, c(list(kd), cs$args))
    expect_warning(got <- do.call(kinFit, c(list(kd, cl = cl), cs$args)),
                   "the argument 'cl' is deprecated: .*options\\(kinlik\\.threads\\).*future::plan\\(",
                   info = nm)
    for (part in c("coefficients", "vcov", "loglik", "iterations"))
      expect_identical(got[[part]], ref[[part]], info = paste(nm, part))
    expect_identical(got$workers, 1L, info = nm)
  }
})
