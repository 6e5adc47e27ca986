# Sex limitation on twinData (BMI with age, all five zygosity groups)
# against the same models written by hand in OpenMx, and the opposite-sex
# pairs against a plain-R likelihood.

test_that("general, common-effects and scalar sex limitation equal OpenMx", {
  skip_if_not_installed("OpenMx")
  d <- tw_sex()
  for (form in c("general", "common", "scalar")) {
    f <- tw_sex_fit(d, limitation = form)
    r <- omx_sexlim(d, form)
    # both maximise the same likelihood; OpenMx's optimizer stops within
    # about 1e-7 of the maximum
    expect_lt(abs(f$loglik - -0.5 * r$output$minimum), 1e-6)
    ref <- omx_sexlim_psi(r, form)
    est <- coef(f)[names(ref)]
    se <- sqrt(diag(vcov(f)))[names(ref)]
    # a variance held at 0 has no standard error; it is 0 in both
    held <- is.na(se)
    expect_true(all(abs(est[held] - ref[held]) < 1e-8), info = form)
    expect_lt(max(abs(est - ref)[!held] / se[!held]), 1e-3)
  }
})

test_that("the profile interval of the cross-sex genetic correlation equals OpenMx's", {
  skip_if_not_installed("OpenMx")
  d <- tw_sex()
  f <- tw_sex_fit(d)
  ci <- confint(f, "rA[female,male]")
  r <- omx_sexlim(d, "general", ci = TRUE)
  det <- summary(r, verbose = TRUE)$CIdetail
  ref <- c(det$value[det$side == "lower"], det$value[det$side == "upper"])
  expect_lt(max(abs(ci[1, ] - ref)), 1e-3)
  # and each end is where the likelihood-ratio statistic of a refit with rA
  # held there is qchisq(0.95, 1) (the interval's own definition, to the
  # 1e-5 relative tolerance on its root)
  for (v in ci[1, ]) {
    g <- tw_sex_fit(d, fixed = c("rA[female,male]" = v))
    expect_equal(2 * (f$loglik - g$loglik), qchisq(0.95, 1), tolerance = 1e-3)
  }
})

test_that("opposite-sex pairs: the fit's likelihood is the plain-R one of its estimates", {
  d <- tw_sex()
  for (form in c("general", "common", "scalar", "none")) {
    f <- tw_sex_fit(d, limitation = form)
    S <- f$Sigma
    sx <- c("female", "male")
    par <- list(b0 = stats::setNames(f$beta["(Intercept)", ], sx),
                b1 = stats::setNames(f$beta["age", ], sx),
                A = stats::setNames(diag(S$A), sx), C = stats::setNames(diag(S$C), sx),
                E = stats::setNames(diag(S$E), sx),
                rA = if (form == "general") coef(f)[["rA[female,male]"]] else 1, rC = 1)
    expect_equal(f$loglik, ref_group_ll(par, d), tolerance = 1e-9, info = form)
  }
})

test_that("a start with both C variances at 0 goes past the kink of the cross-sex covariance", {
  # opposite-sex twins given a shared effect of their own: C is then wanted
  # only through the cross-sex covariance sqrt(C_f C_m), whose gain from
  # (0, 0) is along the diagonal, not along either variance alone
  d <- tw_sex()
  set.seed(4)
  os <- d$zygosity == "DZOS"
  sh <- rnorm(sum(os)) * 1.2
  d$bmi1[os] <- d$bmi1[os] + sh
  d$bmi2[os] <- d$bmi2[os] + sh
  f <- tw_sex_fit(d, limitation = "common")
  g <- tw_sex_fit(d, limitation = "common", start = c("C@female" = 0, "C@male" = 0))
  expect_gt(min(coef(f)[c("C@female", "C@male")]), 0.1)
  expect_equal(g$loglik, f$loglik, tolerance = 1e-9)
  expect_equal(coef(g), coef(f), tolerance = 1e-5)
})
