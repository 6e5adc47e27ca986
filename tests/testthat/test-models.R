# The model-family table: each row against a separate fit of that model and
# against anova() and heritability() of those fits; the switch to ADE when
# the data point to dominance; the ways of naming the models.

test_that("the family table agrees with separate fits, anova and heritability", {
  tw <- sim_twins(300, 300, A = 0.4, C = 0.2, E = 0.4, seed = 51)
  m <- kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_s3_class(m, "kinModels")
  tab <- m$table
  expect_identical(tab$model, c("ACE", "AE", "CE", "E"))
  expect_identical(m$full, "ACE")
  sets <- list(ACE = c("A", "C", "E"), AE = c("A", "E"), CE = c("C", "E"), E = "E")
  cold <- lapply(sets, function(s) kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                                          components = s))
  for (i in seq_along(sets)) {
    nm <- names(sets)[i]
    # warm-started fits reach the same maxima as cold ones (both converge to
    # a predicted gain below 1e-10)
    expect_abs(tab$logLik[i], cold[[nm]]$loglik, 1e-8, info = nm)
    expect_identical(tab$df[i], as.numeric(length(sets[[nm]]) + 2), info = nm)
    expect_equal(tab$BIC[i], BIC(cold[[nm]]), tolerance = 1e-10, info = nm)
    if (nm != "ACE") {
      a <- anova(cold$ACE, cold[[nm]])
      expect_equal(tab$LRT[i], a$Chisq[2], tolerance = 1e-6, info = nm)
      expect_equal(tab$p[i], a$`Pr(>Chisq)`[2], tolerance = 1e-6, info = nm)
    }
    if ("A" %in% sets[[nm]]) {
      h <- heritability(cold[[nm]])
      # intervals of two fits that agree to 1e-8 in the log-likelihood
      expect_equal(c(tab$h2[i], tab$lower[i], tab$upper[i]), c(h$estimate, h$lower, h$upper),
                   tolerance = 1e-5, info = nm)
    } else expect_identical(tab$h2[i], 0, info = nm)
  }
  expect_output(print(m), "against the full model ACE")
  expect_output(print(m), "50:50 mixture")
})

test_that("twinData BMI: the family becomes ADE, as the C score points to dominance", {
  skip_if_not_installed("OpenMx")
  long <- twin_long(twin_data_bmi())
  m <- kinModels(bmi ~ age, data = long, id = "pair", zygosity = "zygosity")
  expect_identical(m$full, "ADE")
  expect_match(m$note, "data point to dominance")
  tab <- m$table
  expect_identical(tab$model, c("ADE", "ACE", "AE", "CE", "E"))
  ae <- tab[tab$model == "AE", ]
  s <- 2 * (m$fits$ADE$loglik - m$fits$AE$loglik)
  expect_equal(ae$LRT, s, tolerance = 1e-10)
  expect_equal(ae$p, pnorm(sqrt(s), lower.tail = FALSE), tolerance = 1e-8)
  # CE and ACE are not nested in ADE: no test, but AIC and BIC are there
  expect_true(all(is.na(tab$p[tab$model %in% c("ACE", "CE")])))
  expect_match(tab$test[tab$model == "CE"], "not nested in ADE")
  # broad-sense heritability of the ADE model
  expect_equal(tab$H2[1], sum(m$fits$ADE$sigma[c("A", "D")]) / sum(m$fits$ADE$sigma),
               tolerance = 1e-12)
})

test_that("models by name, by list, from kinData; refusals", {
  tw <- sim_twins(150, 150, A = 0.5, C = 0.1, E = 0.4, seed = 52)
  kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  a <- kinModels(kd, models = c("ACE", "AE"), ci = "Wald")
  b <- kinModels(kd, models = list(c("A", "C", "E"), c("A", "E")), ci = "Wald")
  expect_identical(a$table$model, c("ACE", "AE"))
  expect_equal(a$table[, 2:7], b$table[, 2:7])
  d <- kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity", models = "ADE",
                 ci = "none")
  expect_identical(d$table$model, c("ADE", "AE", "CE", "E"))
  expect_true(is.na(d$table$lower[1]))
  cases <- list(
    list(quote(kinModels(kd, models = "ADE")), "does not have"),
    list(quote(kinModels(kd, models = list(1))), "component names"),
    list(quote(kinModels(kd, models = c("AE", "AE"))), "twice"),
    list(quote(kinModels(kd, models = "AE", full = "ACE")), "'full' must be one of"),
    list(quote(kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                         components = c("A", "E"))), "as 'models'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]])[1])
})
