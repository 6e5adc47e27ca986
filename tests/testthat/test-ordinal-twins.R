# Binary and ordinal twin traits fitted by kinFit() against OpenMx's ordinal
# FIML models of the same structure, mets::bptwin, and the likelihood written
# from the formulas.

test_that("binary, 3- and 4-category ACE and ADE fits equal OpenMx's total-variance-1 models", {
  skip_if_not_installed("OpenMx")
  # twinData subsets where every component is inside its bounds, so that
  # both programs' standard errors are those of an interior maximum
  cases <- list(
    list(sub = "male", v = "ht", K = 2, second = "C"),
    list(sub = "female", v = "ht", K = 3, second = "C"),
    list(sub = "female", v = "ht", K = 4, second = "C"),
    list(sub = "all", v = "bmi", K = 2, second = "D"),
    list(sub = "all", v = "bmi", K = 3, second = "D"),
    list(sub = "all", v = "bmi", K = 4, second = "D"))
  for (cs in cases) {
    info <- sprintf("%s %s, %d categories, A%sE", cs$sub, cs$v, cs$K, cs$second)
    w <- ordfit_twindata(cs$v, cs$K, cs$sub)
    fit <- kinFit(y ~ agez, data = ordfit_long(w, cs$K), id = "fam", zygosity = "zyg",
                  components = c("A", cs$second, "E"))
    expect_true(fit$converged, info = info)
    om <- ordfit_omx(w, cs$K, cs$second)
    nm <- c("A", cs$second, sprintf("tau[y,%d|%d]", seq_len(cs$K - 1), 2:cs$K), "agez")
    est <- coef(fit, scale = "total")[nm]
    se <- sqrt(diag(vcov(fit, scale = "total")))[nm]
    # estimates within 1e-3 of a standard error (measured: 1e-5 at worst)
    expect_lt(max(abs(est - om$estimate) / om$se), 1e-3, label = info)
    # OpenMx's standard errors come from a numerical Hessian: 1e-4 relative
    # off ours (analytic) where the information is well conditioned, 1e-3
    # with C within a third of its standard error of 0
    expect_lt(max(abs(se / om$se - 1)), 2e-3, label = info)
    # OpenMx integrates each pair's rectangle to its own accuracy: its
    # log-likelihood is measured 2e-9 (binary) to 1.2e-4 (four categories)
    # off the pairs' rectangles integrated to 1e-13 (next test); 1e-7 of the
    # log-likelihood
    expect_lt(abs(fit$loglik - om$loglik), 1e-7 * abs(om$loglik), label = info)
    # those rectangles integrated from the formulas at OpenMx's estimates
    # give our maximum: the estimates differ by 1e-5 of a standard error, so
    # the likelihood by far less than 1e-6
    e <- unname(om$estimate)
    rdz <- e[1] / 2 + if (cs$second == "C") e[2] else e[2] / 4
    at_omx <- ordfit_twin_loglik(w, e[2 + seq_len(cs$K - 1)], e[cs$K + 2], e[1] + e[2], rdz)
    expect_lt(abs(fit$loglik - at_omx), 1e-6, label = info)
  }
})

test_that("profile intervals of heritability end where OpenMx's refits with A held drop by the chi-square quantile", {
  skip_if_not_installed("OpenMx")
  # (OpenMx's own mxCI() puts the lower end of this interval at 0.0757, where
  # its refit with A held there is only 2.89 below the maximum)
  w <- ordfit_twindata("bmi", 3, "all")
  fit <- kinFit(y ~ agez, data = ordfit_long(w, 3), id = "fam", zygosity = "zyg",
                components = c("A", "D", "E"))
  ci <- confint(fit, "h2")
  top <- ordfit_omx(w, 3, "D")$loglik
  for (end in c(ci)) {
    drop <- 2 * (top - ordfit_omx(w, 3, "D", fixA = end)$loglik)
    # the ends are found to 1e-5 of the critical value; OpenMx's rectangles
    # move each log-likelihood by up to 1e-4 (see above)
    expect_equal(drop, stats::qchisq(0.95, 1), tolerance = 1e-3, info = format(end))
  }
})

test_that("the log-likelihood is that of the pairs' rectangles integrated from the formulas", {
  # the four-category case, where OpenMx is 1.2e-4 off
  w <- ordfit_twindata("ht", 4, "female")
  fit <- kinFit(y ~ agez, data = ordfit_long(w, 4), id = "fam", zygosity = "zyg")
  st <- coef(fit, scale = "total")
  ref <- ordfit_twin_loglik(w, st[c("tau[y,1|2]", "tau[y,2|3]", "tau[y,3|4]")], st[["agez"]],
                            rMZ = st[["A"]] + st[["C"]], rDZ = st[["A"]] / 2 + st[["C"]])
  # per pair integrals good to 1e-13 relative, ~1000 pairs
  expect_equal(fit$loglik, unname(ref), tolerance = 1e-11)
})

test_that("binary twins agree with mets::bptwin", {
  skip_if_not_installed("mets")
  w <- ordfit_twindata("ht", 2, "male")
  long <- ordfit_long(w, 2)
  long$case <- as.integer(long$y) - 1L
  long <- long[!is.na(long$case), ]
  for (type in c("ace", "ae")) {
    comps <- toupper(strsplit(type, "")[[1]])
    b <- suppressWarnings(mets::bptwin(case ~ agez, data = long, id = "fam", zyg = "zyg",
                                       DZ = "DZ", type = type, robustvar = FALSE))
    fit <- kinFit(case ~ agez, data = long, id = "fam", zygosity = "zyg", components = comps,
                  ordinal = "case")
    # bptwin: E = 1 too, the liability above 0 is a case, so its intercept
    # is minus the threshold; components as log-variances
    cb <- coef(b)
    ours <- c(-fit$coefficients[["tau[case,0|1]"]], fit$coefficients[["agez"]],
              log(fit$coefficients[setdiff(comps, "E")]))
    # bptwin's optimiser stops 1e-4 of a standard error short of the maximum
    expect_lt(max(abs(ours - cb) / sqrt(diag(b$vcov))), 1e-3, label = type)
    expect_equal(fit$loglik, as.numeric(logLik(b)), tolerance = 1e-9, info = type)
    # standard errors, the log-variances' by the delta method; bptwin
    # differentiates its analytic score numerically (measured: 1.4e-4
    # relative at worst)
    V <- vcov(fit)
    ses <- c(sqrt(V["tau[case,0|1]", "tau[case,0|1]"]), sqrt(V["agez", "agez"]),
             sqrt(diag(V)[setdiff(comps, "E")]) / fit$coefficients[setdiff(comps, "E")])
    expect_lt(max(abs(ses / sqrt(diag(b$vcov)) - 1)), 5e-4, label = type)
  }
})
