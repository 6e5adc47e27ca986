# The table of sex-limitation forms and anova() of group fits: nesting, the
# number of restrictions and the reference distribution of each test (a
# correlation set to 1 is on the bound of its space).

test_that("groupModels tests each form against the general model with the right mixture", {
  d <- tw_sex()
  kd <- kinData(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
                dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE, group = "sex")
  m <- groupModels(kd, models = list("equal E" = list(equal = "E")))
  tab <- m$table
  expect_identical(tab$model, c("general", "common", "scalar", "none", "equal E"))
  expect_identical(tab$df, c(11, 10, 8, 7, 10))
  s <- tab$LRT
  up <- function(x, df) pchisq(x, df, lower.tail = FALSE)
  # rA = 1 is one restriction on the bound: 1/2 chi2(0) + 1/2 chi2(1); the
  # scalar and no-difference forms add 2 and 3 restrictions inside the space
  expect_equal(tab$p[2], up(s[2], 1) / 2, tolerance = 1e-12)
  expect_equal(tab$p[3], (up(s[3], 2) + up(s[3], 3)) / 2, tolerance = 1e-12)
  expect_equal(tab$p[4], (up(s[4], 3) + up(s[4], 4)) / 2, tolerance = 1e-12)
  expect_equal(tab$p[5], up(s[5], 1), tolerance = 1e-12)
  expect_match(tab$test[2], "50:50 mixture of chi-square\\(0\\) and chi-square\\(1\\)")
  expect_equal(tab$LRT[2], 2 * (m$fits$general$loglik - m$fits$common$loglik), tolerance = 1e-12)
  # the same tests through anova()
  a <- anova(m$fits$common, m$fits$general)
  expect_equal(a[["Pr(>Chisq)"]][2], tab$p[2], tolerance = 1e-12)
  a <- anova(m$fits$none, m$fits$scalar)
  expect_equal(a[["Pr(>Chisq)"]][2], up(a$Chisq[2], 1), tolerance = 1e-12)
  # C fixed at 0 in both groups: two variances on the bound
  f0 <- kinFit(kd, fixed = c("C@female" = 0, "C@male" = 0))
  expect_match(attr(anova(f0, m$fits$general), "heading")[3], "chi-bar-square mixture of chi-square\\(0..2\\)")
  expect_output(print(m), "LRT and p: against the full model general")
})

test_that("group fits that are not nested are refused", {
  d <- tw_sex()
  fa <- tw_sex_fit(d, equal = "A")
  fe <- tw_sex_fit(d, equal = "E")
  expect_error(anova(fa, fe), "not nested")
  tw <- kinFit(bmi ~ age, data = twinLong(d, id = "fam"), id = "fam", zygosity = "zygosity",
               mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"))
  expect_error(anova(tw, tw_sex_fit(d)), "not fitted to the same data|not nested")
})

test_that("glance() of a group fit counts the one trait and the clusters of the one-group fit", {
  skip_if_not_installed("OpenMx")
  d <- tw_sex()
  f <- tw_sex_fit(d)
  g <- kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
              dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE)
  expect_identical(glance(f)[c("nobs", "nclusters", "ntraits")], glance(g)[c("nobs", "nclusters", "ntraits")])
  expect_identical(glance(f)$ntraits, 1L)
})
