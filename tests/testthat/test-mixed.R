# The generics of lme4 and nlme users: fixef(), VarCorr(), deviance(),
# extractAIC() and drop1(), against lme4 on a random-intercept model and
# against separate fits of the smaller models.

ri_data <- function(seed = 7) {
  set.seed(seed)
  g <- rep(1:60, times = rep(1:5, 12))
  d <- data.frame(g = g, x = rnorm(length(g)), z = rnorm(length(g)),
                  f = factor(sample(c("a", "b", "c"), length(g), replace = TRUE)))
  d$y <- 1 + 0.5 * d$x + 0.1 * d$z + rnorm(60, sd = 0.7)[g] + rnorm(length(g))
  d
}

test_that("a random-intercept model: lme4's fixef, VarCorr, deviance, extractAIC and drop1", {
  skip_if_not_installed("lme4")
  d <- ri_data()
  ctl <- lme4::lmerControl(optimizer = "bobyqa", optCtrl = list(rhobeg = 0.1, rhoend = 1e-10))
  fit <- kinFit(y ~ x + z + f, data = d, id = "g", components = c("C", "E"),
                control = kinControl(tol = 1e-14))
  m <- lme4::lmer(y ~ x + z + f + (1 | g), data = d, REML = FALSE, control = ctl)
  # both at the ML optimum, apart by bobyqa's tolerance on lme4's side
  # (about 1e-6 relative in the components): 1e-5
  tol <- 1e-5
  expect_equal(fixef(fit), lme4::fixef(m), tolerance = tol)
  vc <- as.data.frame(lme4::VarCorr(m))
  mine <- as.data.frame(VarCorr(fit))
  expect_equal(mine$vcov[mine$component == "C"], vc$vcov[vc$grp == "g"], tolerance = tol)
  expect_equal(mine$sdcor[mine$component == "E"], vc$sdcor[vc$grp == "Residual"], tolerance = tol)
  expect_equal(deviance(fit), deviance(m), tolerance = 1e-9)
  expect_equal(extractAIC(fit), c(length(lme4::fixef(m)) + 2, AIC(m)), tolerance = 1e-9)
  dm <- drop1(m, test = "Chisq")
  df <- drop1(fit, test = "Chisq")
  expect_identical(rownames(df), rownames(dm))
  expect_equal(df$Df, dm$npar)
  expect_equal(df$AIC, dm$AIC, tolerance = 1e-7)
  expect_equal(df$LRT[-1], dm$LRT[-1], tolerance = 1e-4)
  expect_equal(df$`Pr(>Chi)`[-1], dm$`Pr(Chi)`[-1], tolerance = 1e-4)
  expect_output(print(df), "Single term deletions")
  # attached after kinlik, lme4's generics reach the methods through nlme's
  expect_identical(lme4::fixef(fit), fixef(fit))
  expect_identical(nlme::VarCorr(fit), VarCorr(fit))
  expect_identical(fixef(m), lme4::fixef(m))
})

test_that("drop1() keeps the observations: a covariate missing for some persons", {
  d <- simTwins(120, 120, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 9)
  d$age <- rnorm(nrow(d))
  d$age[c(4, 50, 51)] <- NA
  f <- function(...) kinFit(..., id = "pair", zygosity = "zygosity")
  full <- f(y ~ x + age, data = d)
  tab <- drop1(full, test = "Chisq")
  for (term in c("x", "age")) {
    small <- f(stats::reformulate(setdiff(c("x", "age"), term), "y"), data = d[!is.na(d$age), ])
    a <- anova(small, full)
    expect_equal(tab[term, "LRT"], a$Chisq[2], tolerance = 1e-7, info = term)
    expect_equal(tab[term, "AIC"], AIC(small), tolerance = 1e-9, info = term)
    expect_equal(tab[term, "Pr(>Chi)"], a$`Pr(>Chisq)`[2], tolerance = 1e-6, info = term)
  }
  expect_identical(rownames(drop1(full, ~ age)), c("<none>", "age"))
  expect_error(drop1(full, "sex"), "terms of the model: x, age")
})

test_that("several traits: fixef is the coefficient matrix, drop1 drops a term from every trait", {
  tw <- simTwins(150, 150, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2), C = diag(0.1, 2),
                 E = diag(0.3, 2), slope = c(0.4, 0), seed = 4)
  fit <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_identical(fixef(fit), fit$beta)
  vc <- VarCorr(fit)
  expect_equal(attr(vc$A, "correlation")[1, 2],
               fit$Sigma$A[1, 2] / sqrt(fit$Sigma$A[1, 1] * fit$Sigma$A[2, 2]), tolerance = 1e-12)
  d1 <- drop1(fit, test = "Chisq")
  small <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_identical(d1["x", "Df"], 2)
  expect_equal(d1["x", "LRT"], 2 * (fit$loglik - small$loglik), tolerance = 1e-7)
  expect_output(print(vc), "y1,y2")
  two <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity",
                method = "two-step")
  expect_error(drop1(two), "two-step")
})
