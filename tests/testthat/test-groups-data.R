# Groups from data: the sexes of zygosity labels, the checks of the group
# column and of the constraints, multi-group fits by any factor, and the
# methods of group fits (one value per person, new data, update).

test_that("zygositySex reads the sexes of twin 1 and twin 2 from the labels", {
  cases <- list(
    list(z = c("MZFF", "dzmm", "DZOS", "DZFM", "DZMF"), opp = c("female", "male"),
         s1 = c("female", "male", "female", "female", "male"),
         s2 = c("female", "male", "male", "male", "female")),
    list(z = "DZOS", opp = c("male", "female"), s1 = "male", s2 = "female"))
  for (cs in cases) {
    out <- zygositySex(cs$z, opposite = cs$opp)
    expect_identical(as.character(out$sex1), cs$s1, info = paste(cs$z, collapse = " "))
    expect_identical(as.character(out$sex2), cs$s2, info = paste(cs$z, collapse = " "))
  }
  expect_identical(as.character(zygositySex(c("DZOS", "DZOS", "MZMM"), twin = c(1, 2, 1))),
                   c("female", "male", "male"))
  expect_error(zygositySex(c("MZ", "DZOS")), "'MZ'.*FF, MM, FM, MF or OS")
  expect_error(zygositySex("DZOS", opposite = "female"), "'opposite'")
})

test_that("bad groups and constraints are refused with errors that say what to do", {
  d <- tw_sex()
  bad <- d
  bad$sex2[5] <- NA
  expect_error(tw_sex_fit(bad), "group is missing in 1 row with an observed trait \\(row 10\\)")
  # a missing group where the trait is missing too is harmless
  ok <- d
  ok$sex2[5] <- NA; ok$bmi2[5] <- NA
  expect_s3_class(tw_sex_fit(ok), "kinFit")
  one <- d[d$zygosity %in% c("MZFF", "DZFF"), ]
  expect_error(tw_sex_fit(one), "one level \\('female'\\)")
  nodz <- d[d$zygosity != "DZMM", ]
  expect_error(tw_sex_fit(nodz), "group 'male' has no DZ pairs")
  expect_error(tw_sex_fit(d, equal = c("A", "Q")), "'equal' names 'Q'.*coefficient \\(\\(Intercept\\), age\\), a component \\(A, C, E\\)")
  expect_error(tw_sex_fit(d, equal = list(c("A@female", "A@other"))), "'A@other'")
  expect_error(tw_sex_fit(d, limitation = "scalar", equal = "A"), "cannot also be made equal")
  expect_error(tw_sex_fit(d, limitation = "partial"), "'limitation' must be one of")
  expect_error(tw_sex_fit(d, bounds = FALSE), "groups need bounds = TRUE")
  expect_error(tw_sex_fit(d, method = "two-step"), "not available for data with groups")
  tw <- simTwins(nMZ = 20, nDZ = 20, A = 0.5, C = 0.2, E = 0.3, seed = 1)
  expect_error(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", equal = "A"),
               "are for groups: give the group column as group =")
  tw2 <- simTwins(nMZ = 20, nDZ = 20, A = diag(2), C = diag(2) / 2, E = diag(2), seed = 1)
  tw2$g <- rep(c("a", "b"), 40)
  expect_error(kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity", group = "g"),
               "groups are fitted for one trait; the formula has 2")
})

test_that("the trait is checked as the user named it, then in each group", {
  d <- tw_sex()
  # each case: what is wrong, and the refusal (or warning) that must come
  inf <- d; inf$bmi1[3] <- Inf
  two <- d; two$bmi1 <- ifelse(d$bmi1 > 21, 1, 0); two$bmi2 <- ifelse(d$bmi2 > 21, 1, 0)
  con <- d; con$bmi1[con$sex1 == "male"] <- 20; con$bmi2[con$sex2 == "male"] <- 20
  age <- d; age$age <- ifelse(d$sex1 == "female", 30, d$age)   # constant in women
  cases <- list(
    list(label = "an infinite value", data = inf, error = "trait 'bmi' has infinite values"),
    list(label = "constant in one group", data = con, error = "trait 'bmi@male' is constant"),
    list(label = "covariate constant in one group", data = age,
         error = "bmi@female"))
  for (cs in cases)
    expect_error(kinData(bmi ~ age, data = cs$data, id = "fam", zygosity = "zygosity",
                         mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE,
                         group = "sex"), cs$error, info = cs$label)
  # a two-valued trait is warned about once, by its own name
  expect_warning(kinData(bmi ~ age, data = two, id = "fam", zygosity = "zygosity",
                         mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE,
                         group = "sex"), "'bmi'")
  # and data that pass keep the counts of the copies
  kd <- kinData(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
                dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE, group = "sex")
  expect_identical(kd$nobs, vapply(colnames(kd$Y), function(t) sum(!is.na(kd$Y[, t])), 1L))
})

test_that("groups that never meet: the fit is the sum of separate fits of each group", {
  d <- tw_sex()
  d <- d[d$zygosity %in% c("MZFF", "DZFF"), ]
  d$cohort1 <- d$cohort2 <- d$cohort
  f <- kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = "MZFF", dz = "DZFF",
              wide = TRUE, group = "cohort")
  par <- f$layout$par
  expect_false(any(par$kind == "rho"))
  for (co in c("older", "younger")) {
    g <- kinFit(bmi ~ age, data = d[d$cohort == co, ], id = "fam", zygosity = "zygosity",
                mz = "MZFF", dz = "DZFF", wide = TRUE)
    nm <- paste0(names(coef(g)), "@", co)
    # two Newton fits to 1e-10 in predicted gain
    expect_equal(unname(coef(f)[nm]), unname(coef(g)), tolerance = 1e-6, info = co)
  }
  sep <- sum(vapply(c("older", "younger"), function(co)
    kinFit(bmi ~ age, data = d[d$cohort == co, ], id = "fam", zygosity = "zygosity",
           mz = "MZFF", dz = "DZFF", wide = TRUE)$loglik, 0))
  expect_equal(f$loglik, sep, tolerance = 1e-10)
  # no differences at all (components and means equal) is the fit of one group
  n <- kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = "MZFF", dz = "DZFF",
              wide = TRUE, group = "cohort", limitation = "none", equal = "means")
  one <- kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = "MZFF", dz = "DZFF",
                wide = TRUE)
  expect_equal(n$loglik, one$loglik, tolerance = 1e-10)
  expect_equal(unname(coef(n)), unname(coef(one)), tolerance = 1e-6)
})

test_that("methods of a group fit give one value per person and read new data", {
  d <- tw_sex()
  f <- tw_sex_fit(d)
  long <- twinLong(d, id = "fam")
  # fitted values are those of the observations, as lm's: persons with a
  # covariate and a trait value
  all3 <- long[!is.na(long$age), ]
  long <- all3[!is.na(all3$bmi), ]
  fv <- fitted(f)
  expect_length(fv, nrow(long))
  b <- f$beta
  marg <- function(x) unname(b["(Intercept)", as.integer(x$sex)] + b["age", as.integer(x$sex)] * x$age)
  expect_equal(unname(fv), marg(long), tolerance = 1e-12)
  expect_equal(unname(residuals(f)), long$bmi - unname(fv), tolerance = 1e-12)
  expect_equal(unname(predict(f, newdata = d[1:3, ])), marg(twinLong(d[1:3, ], id = "fam")),
               tolerance = 1e-12)
  # conditional prediction of an opposite-sex twin: the BLUP of A + C of
  # twin 1 (female) from both twins, written from the model
  r <- d[d$zygosity == "DZOS", ][1, ]
  pc <- predict(f, newdata = r, type = "conditional")
  S <- f$Sigma
  mu <- c(b[1, 1] + b[2, 1] * r$age, b[1, 2] + b[2, 2] * r$age)
  V12 <- 0.5 * S$A[1, 2] + S$C[1, 2]
  V <- matrix(c(sum(diag(S$A)[1], diag(S$C)[1], diag(S$E)[1]), V12,
                V12, sum(diag(S$A)[2], diag(S$C)[2], diag(S$E)[2])), 2)
  cv <- c(S$A[1, 1] + S$C[1, 1], V12)
  expect_equal(unname(pc[1]), mu[1] + sum(cv * solve(V, c(r$bmi1, r$bmi2) - mu)), tolerance = 1e-10)
  sim <- simulate(f, nsim = 2, seed = 1)
  expect_identical(dim(sim), c(nrow(long), 2L))
  expect_false(anyNA(sim$sim_1))
  tt <- tidy(f)
  expect_identical(tt$term, names(coef(f)))
  u <- update(f, limitation = "scalar")
  expect_identical(names(coef(u)), names(coef(tw_sex_fit(d, limitation = "scalar"))))
  expect_equal(logLik(u), logLik(tw_sex_fit(d, limitation = "scalar")))
  h <- heritability(f, method = "Wald")
  expect_identical(rownames(h), c("bmi@female", "bmi@male"))
  A <- diag(f$Sigma$A); V <- diag(Reduce(`+`, f$Sigma))
  expect_equal(h$estimate, unname(A / V), tolerance = 1e-12)
  expect_output(print(f), "Variance components by group")
  expect_output(print(summary(f, ci = "Wald")), "rA\\[female,male\\]")
})

test_that("ranef of a group fit: each person's components in its own group; kinModels refuses", {
  d <- tw_sex()
  f <- tw_sex_fit(d)
  re <- ranef(f)
  long <- twinLong(d, id = "fam")
  expect_identical(nrow(re), 3L * nrow(long))
  a <- re[re$component == "A", ]
  a <- a[order(a$row), ]
  expect_identical(a$trait, paste0("bmi@", as.character(long$sex)))
  expect_error(kinModels(bmi ~ age, data = d, id = "fam", zygosity = "zygosity",
                         mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE,
                         group = "sex"), "not available for data with groups.*groupModels")
})

test_that("group and moderated fits saved with saveRDS() work in a new R process", {
  skip_if(!file.exists(file.path(R.home("bin"), "Rscript")), "no Rscript")
  d <- tw_sex()
  g <- tw_sex_fit(d)
  w <- sim_moderated(200, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 4)
  m <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  run <- function(g, m, d)
    list(ci = confint(g, c("rA[female,male]", "prop:A[bmi@male]")),
         common = coef(update(g, limitation = "common")), predict = predict(g, newdata = d[1:4, ]),
         sim = simulate(g, nsim = 1, seed = 2), at = componentsAt(m, list(m = c(-1, 1))),
         noA = logLik(update(m, fixed = c("A:m" = 0))))
  here <- run(g, m, d)
  dir <- tempfile("kinlik-groups")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(list(g = g, m = m, d = d[1:4, ], run = run), file.path(dir, "in.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c("suppressMessages(library(kinlik))",
               sprintf("x <- readRDS(%s)", deparse(file.path(dir, "in.rds"))),
               "environment(x$run) <- globalenv()",
               sprintf("saveRDS(x$run(x$g, x$m, x$d), %s)", deparse(file.path(dir, "out.rds")))),
             script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_true(file.exists(file.path(dir, "out.rds")), info = paste(out, collapse = "\n"))
  there <- readRDS(file.path(dir, "out.rds"))
  # the same arithmetic on the same numbers, up to the rounding of refits
  for (nm in names(here)) expect_equal(there[[nm]], here[[nm]], tolerance = 1e-10, info = nm)
})
