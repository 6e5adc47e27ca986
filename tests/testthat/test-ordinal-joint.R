# Joint fits of Gaussian and ordinal traits, and of several ordinal traits:
# the Gaussian values' likelihood times the ordinal values' probability
# given them, against OpenMx's joint FIML model.

test_that("a joint Gaussian and ordinal two-trait fit equals OpenMx's joint model", {
  skip_if_not_installed("OpenMx")
  # female pairs: height (in decimetres) and BMI in tertiles, AE
  w <- ordfit_twindata("bmi", 3, "female")
  w$z1 <- w$ht1 * 10; w$z2 <- w$ht2 * 10
  fit <- kinFit(cbind(z, y) ~ agez, data = ordfit_long(w, 3, cont = c("z1", "z2")), id = "fam",
                zygosity = "zyg", components = c("A", "E"))
  expect_true(fit$converged)
  om <- ordfit_omx_joint(w, 3)
  nm <- names(om$estimate)
  # estimates within 1e-3 of a standard error (measured 2e-5), standard
  # errors to 1e-4 relative (measured 1e-6: the information is well
  # conditioned here), the log-likelihood to OpenMx's integration of the
  # rectangles (measured 1.1e-6)
  expect_lt(max(abs(coef(fit)[nm] - om$estimate) / om$se), 1e-3)
  expect_lt(max(abs(sqrt(diag(vcov(fit)))[nm] / om$se - 1)), 1e-4)
  expect_lt(abs(fit$loglik - om$loglik), 1e-7 * abs(om$loglik))
  # the Gaussian trait keeps its scale on the total-variance-1 view; the
  # ordinal one is standardised, and so is their covariance
  st <- coef(fit, scale = "total")
  tot <- sum(coef(fit)[c("A[y,y]", "E[y,y]")])
  expect_equal(st[["A[z,z]"]], coef(fit)[["A[z,z]"]])
  expect_equal(st[["A[y,y]"]] + st[["E[y,y]"]], 1)
  expect_equal(st[["A[z,y]"]], coef(fit)[["A[z,y]"]] / sqrt(tot))
})
