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

test_that("two binary traits of twins: four liabilities by the lattice rule, within its error", {
  tw <- simTwins(nMZ = 400, nDZ = 400, A = matrix(c(0.5, 0.3, 0.3, 0.5), 2),
                 C = diag(c(0.2, 0.2)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 2)
  tw$a <- tw$y1 > 0.5; tw$b <- tw$y2 > 0
  fit <- kinFit(cbind(a, b) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_true(fit$converged)
  expect_true(fit$approximate)
  # the pairs from the formulas: values (a1, a2, b1, b2), kernels by person,
  # identical pairs once with their count
  th <- coef(fit)
  lay <- fit$layout
  Sig <- kinlik:::lay_sigma(th, lay)
  groups <- list()
  for (z in c("MZ", "DZ")) {
    d <- tw[tw$zygosity == z, ]
    y <- rbind(d$a[d$twin == 1], d$a[d$twin == 2], d$b[d$twin == 1], d$b[d$twin == 2]) + 1L
    key <- apply(y, 2, paste, collapse = "")
    u <- !duplicated(key)
    per <- c(1, 2, 1, 2)
    rel <- if (z == "MZ") 1 else 0.5
    groups[[z]] <- list(y = matrix(as.integer(y[, u]), 4), x = matrix(0, 0, 4 * sum(u)),
                        trait = c(1L, 1L, 2L, 2L),
                        kern = list(ifelse(outer(per, per, `==`), 1, rel), matrix(1, 4, 4),
                                    1 * outer(per, per, `==`)),
                        w = as.vector(table(key)[key[u]]))
  }
  ref <- ord_loglik_R(groups, matrix(0, 0, 2), Sig, kinlik:::lay_tau(th, lay), abseps = 1e-7)
  expect_lt(abs(fit$loglik - ref), fit$error + attr(ref, "error"))
  # the pairwise fit is exact and near the full one (the same model)
  pw <- kinFit(cbind(a, b) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
               control = kinControl(pairwise = TRUE))
  expect_false(pw$approximate)
  se <- sqrt(diag(vcov(fit, scale = "total")))
  d <- (coef(pw, scale = "total") - coef(fit, scale = "total")) / se
  expect_lt(max(abs(d[is.finite(d)])), 1)
})
