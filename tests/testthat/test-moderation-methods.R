# Moderated fits: the checks of the moderators, the components at chosen
# values against the paths, the tests of each moderation against refits,
# a start on the wrong side of a path's sign, and the methods.

mod_fit <- function(w, ...)
  kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m, ...)

test_that("bad moderators are refused with errors that name the rows", {
  w <- sim_moderated(60, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = 0, E = 0.1))
  # (with the moderator in the formula too, na.action drops such a row as a
  # missing covariate; here the means are not moderated)
  fit1 <- function(d) kinFit(y ~ 1, data = d, id = "pair", zygosity = "zygosity", wide = TRUE,
                             moderator = ~ m)
  bad <- w; bad$m2[3] <- NA
  expect_error(fit1(bad), "moderator 'm' is missing in 1 row with an observed trait \\(row 6\\)")
  bad <- w; bad$m1[2] <- Inf
  expect_error(fit1(bad), "moderator 'm' is missing or infinite in 1 row .*\\(row 3\\)")
  # a missing moderator where the trait is missing is harmless
  ok <- w; ok$m2[3] <- NA; ok$y2[3] <- NA
  expect_s3_class(fit1(ok), "kinFit")
  fw <- w; fw$g1 <- fw$g2 <- factor(rep(c("a", "b"), 30))
  expect_error(kinFit(y ~ 1, data = fw, id = "pair", zygosity = "zygosity", wide = TRUE,
                      moderator = ~ g), "moderator 'g' is not numeric")
  expect_error(kinFit(y ~ 1, data = w, id = "pair", zygosity = "zygosity", wide = TRUE,
                      moderator = y ~ m), "one-sided formula")
  expect_error(mod_fit(w, limitation = "scalar"), "'limitation' and 'equal' are for groups")
  gw <- w; gw$s1 <- gw$s2 <- rep(c("f", "m"), 30)
  expect_error(kinFit(y ~ 1, data = gw, id = "pair", zygosity = "zygosity", wide = TRUE,
                      moderator = ~ m, group = "s"), "cannot be combined")
})

test_that("components at moderator values are the squared paths; tests equal refits", {
  w <- sim_moderated(800, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 3)
  f <- mod_fit(w)
  ca <- componentsAt(f, data.frame(m = c(-1, 0.5)))
  P <- kinlik:::path_matrix(f)
  for (m in c(-1, 0.5)) {
    v <- (P[, 1] + P[, 2] * m)^2
    got <- ca[ca$m == m, ]
    expect_equal(got$variance, c(v, sum(v)), tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(got$proportion[1:3], unname(v / sum(v)), tolerance = 1e-12)
  }
  # delta-method standard error of h2(m) against a numerical gradient
  h2 <- function(psi, m) { s <- c(psi[3] + psi[4] * m, psi[5] + psi[6] * m, psi[7] + psi[8] * m)
                           s[1]^2 / sum(s^2) }
  g <- cd_grad(function(p) h2(p, 0.5), coef(f), 1e-6)
  expect_equal(ca$prop.se[ca$m == 0.5 & ca$component == "A"],
               sqrt(drop(t(g) %*% vcov(f) %*% g)), tolerance = 1e-6)
  h <- heritability(f, at = list(m = 0.5))
  expect_equal(h$estimate, ca$proportion[ca$m == 0.5 & ca$component == "A"], tolerance = 1e-12)
  tt <- moderationTests(f)
  f0 <- mod_fit(w, fixed = c("C:m" = 0))
  i <- match("moderation of C", rownames(tt))
  expect_equal(tt$Chisq[i], 2 * (f$loglik - f0$loglik), tolerance = 1e-6)
  expect_equal(tt[["Pr(>Chisq)"]][i], pchisq(tt$Chisq[i], 1, lower.tail = FALSE), tolerance = 1e-6)
  expect_equal(tt$Df, c(1, 1, 1, 3, 1))
  # anova() of the nested fits: the slope is inside its space, chi-square(1)
  a <- anova(f0, f)
  expect_equal(a[["Pr(>Chisq)"]][2], tt[["Pr(>Chisq)"]][i], tolerance = 1e-6)
})

test_that("a start with a path at 0 and its slope of the wrong sign reaches the maximum", {
  w <- sim_moderated(600, c(A = 0.6, C = 0.35, E = 0.5), c(A = 0.1, C = -0.3, E = 0.1), seed = 8)
  f <- mod_fit(w)
  g <- mod_fit(w, start = c("C:(Intercept)" = 0, "C:m" = abs(coef(f)[["C:m"]])))
  expect_equal(g$loglik, f$loglik, tolerance = 1e-8)
  expect_equal(coef(g), coef(f), tolerance = 1e-5)
})

test_that("methods of a moderated fit", {
  w <- sim_moderated(200, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 4)
  f <- mod_fit(w)
  long <- twinLong(w, id = "pair")
  expect_equal(unname(fitted(f)), coef(f)[[1]] + coef(f)[[2]] * long$m, tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = w[1:2, ])), unname(fitted(f)[1:4]), tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = w[1:2, ], type = "conditional")),
               unname(fitted(f, type = "conditional")[1:4]), tolerance = 1e-12)
  s <- simulate(f, nsim = 2, seed = 1)
  expect_identical(dim(s), c(nrow(long), 2L))
  expect_identical(tidy(f)$term, names(coef(f)))
  u <- update(f, . ~ 1)
  expect_identical(names(coef(u)), c("(Intercept)", names(coef(f))[-(1:2)]))
  expect_output(print(f), "Paths:")
  expect_output(print(summary(f)), "moderation of A")
  pdf(NULL); on.exit(dev.off())
  tab <- plot(f)
  expect_true(all(c("variance", "proportion") %in% names(tab)))
})
