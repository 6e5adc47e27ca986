# A fit carries what its methods need, as lm and lmer fits do: its methods
# work after saveRDS() and readRDS() in a new R process, after the objects
# named in its call are removed, and for fits made through a wrapper; its
# fitted values and residuals are named by the data's row names.

saved_twins <- function() {
  tw <- simTwins(nMZ = 60, nDZ = 60, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                 seed = 91)
  set.seed(91)
  tw$sex <- factor(sample(c("f", "m"), nrow(tw), replace = TRUE))
  tw$y[c(3, 8)] <- NA
  tw
}

# What each method gives, for one fit; the same fit must give the same
# everywhere.
method_results <- function(fit, newdata) {
  list(predict = predict(fit, newdata = newdata, type = "conditional"),
       fitted = fitted(fit, type = "conditional"),
       frame = list(columns = lapply(model.frame(fit), identity), rows = rownames(model.frame(fit))),
       simulate = simulate(fit, nsim = 2, seed = 5),
       update = coef(update(fit, components = c("A", "E"))),
       drop = coef(update(fit, . ~ . - x)),
       profile = profile(fit, "h2", values = c(0.3, 0.5)))
}

expect_same_results <- function(a, b, info) {
  for (nm in names(a))
    # the same arithmetic on the same numbers, up to the rounding of refits
    expect_equal(a[[nm]], b[[nm]], tolerance = 1e-10, info = paste(info, nm))
}

test_that("a fit saved with saveRDS() works in a new R process", {
  skip_if(Sys.which("Rscript") == "" && !file.exists(file.path(R.home("bin"), "Rscript")), "no Rscript")
  tw <- saved_twins()
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  here <- method_results(fit, tw[1:6, ])
  dir <- tempfile("kinlik-saved")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(list(fit = fit, newdata = tw[1:6, ], method_results = method_results),
          file.path(dir, "in.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c(
    "suppressMessages(library(kinlik))",
    sprintf("x <- readRDS(%s)", deparse(file.path(dir, "in.rds"))),
    "environment(x$method_results) <- globalenv()",
    sprintf("saveRDS(x$method_results(x$fit, x$newdata), %s)", deparse(file.path(dir, "out.rds")))),
    script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_true(file.exists(file.path(dir, "out.rds")), info = paste(out, collapse = "\n"))
  there <- readRDS(file.path(dir, "out.rds"))
  expect_same_results(there, here, "new process:")
})

test_that("a fit works after the objects named in its call are removed", {
  tw <- saved_twins()
  ref <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  here <- method_results(ref, tw[1:6, ])
  gone <- local({
    fo <- y ~ x
    dat <- tw
    f <- kinFit(fo, data = dat, id = "pair", zygosity = "zygosity")
    rm(fo, dat)
    f
  })
  expect_same_results(method_results(gone, tw[1:6, ]), here, "removed:")
  # a variable the fit does not keep needs the data, and the error says how
  expect_error(update(gone, . ~ . + sex), "pass data =")
  expect_equal(coef(update(gone, . ~ . + sex, data = tw)),
               coef(kinFit(y ~ x + sex, data = tw, id = "pair", zygosity = "zygosity")),
               tolerance = 1e-10)
})

test_that("fits made through a wrapper of kinFit() have working methods", {
  tw <- saved_twins()
  K <- function(...) kinFit(...)
  w <- K(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  ref <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_equal(augment(w), augment(ref), tolerance = 1e-12)
  expect_equal(model.frame(w), model.frame(ref), ignore_attr = TRUE)
  expect_equal(coef(update(w, components = c("A", "E"))),
               coef(update(ref, components = c("A", "E"))), tolerance = 1e-10)
  expect_equal(predict(w, newdata = tw[1:4, ], type = "conditional"),
               predict(ref, newdata = tw[1:4, ], type = "conditional"), tolerance = 1e-12)
})

test_that("fitted values and residuals are named by the data's row names, as lm's", {
  tw <- saved_twins()
  own <- `rownames<-`(tw, paste0("r", seq_len(nrow(tw))))
  k <- function(...) kinFit(..., id = "pair", zygosity = "zygosity")
  cases <- list(
    list("subset =", k(y ~ x, data = tw, subset = pair > 30),
         lm(y ~ x, data = tw, subset = pair > 30, na.action = na.exclude)),
    list("rows selected before", k(y ~ x, data = tw[tw$pair > 30, ]),
         lm(y ~ x, data = tw[tw$pair > 30, ], na.action = na.exclude)),
    list("own row names", k(y ~ x, data = own, subset = pair > 30),
         lm(y ~ x, data = own, subset = pair > 30, na.action = na.exclude)))
  for (cs in cases) {
    fit <- cs[[2]]; l <- cs[[3]]
    expect_identical(names(residuals(fit)), names(residuals(l)), info = cs[[1]])
    expect_identical(names(fitted(fit)), names(fitted(l)), info = cs[[1]])
    # the residual of a named row is that row's value less its fitted mean
    nm <- names(residuals(l))[5]
    expect_equal(residuals(fit)[[nm]], model.frame(fit)[nm, "y"] - fitted(fit)[[nm]],
                 info = cs[[1]])
  }
})
