# computeThetaV and computeQstar: the weighted least-squares fit of a target
# delta vector over alternative covariance sets, and its residual sum of squares.

# The scalar path model with base set ((4), (1)) and the alternatives
# ((5), (1)) and ((4), (3)): baseDelta = (13, 65), Amat columns (0, 16), (0, 2).
scalar_sets <- function(nSets = 3) {
  mod <- list(innerPath = matrix(0.5), outerLoad = matrix(2), innerCoef = matrix(3),
              outerCoef = matrix(1))
  mod$innerCovSets <- list(list(matrix(4)), list(matrix(5)), list(matrix(4)))[seq_len(nSets)]
  mod$outerCovSets <- list(list(matrix(1)), list(matrix(1)), list(matrix(3)))[seq_len(nSets)]
  mod
}

test_that("worked example: thetaV = 2 and Qstar = 3", {
  mod <- scalar_sets(2)
  target <- matrix(c(14, 97), 2, 1); w <- matrix(c(3, 1), 2, 1)
  expect_identical(THETAV(mod, target, w), matrix(2, 1, 1))
  q <- QSTAR(mod, target, w)
  expect_identical(q, 3)
  expect_null(attributes(q))
  # the first row, where Amat is 0, has no influence whatever its weight
  expect_identical(THETAV(mod, target, matrix(c(1e6, 1), 2, 1)), matrix(2, 1, 1))
})

test_that("worked example: the two-column Amat (0, 16), (0, 2) of the sets", {
  # Amat has rank 1, so N = w2 v v' with v = (16, 2) is singular: solve warns
  # and returns the minimum-norm solution, 32 v / |v|^2
  mod <- scalar_sets(3)
  target <- matrix(c(14, 97), 2, 1); w <- matrix(c(3, 1), 2, 1)
  res <- with_console(THETAV(mod, target, w))
  expect_equal(res$value, matrix(32 * c(16, 2) / 260, 2, 1), tolerance = 1e-12)
  expect_match(res$console, "^warning: solve\\(\\): system is", all = FALSE)
  # a target moved by 1 along column 2 only: the fit reproduces it exactly
  base <- matrix(c(13, 65), 2, 1); Amat <- cbind(c(0, 16), c(0, 2))
  res <- with_console(QSTAR(mod, base + Amat %*% c(0, 1), w))
  expect_equal(res$value, 0, tolerance = 1e-20)
})

test_that("thetaV and Qstar equal plain-R weighted least squares over a table of models", {
  shapes <- list(c(n = 2, m = 2, p = 1, K = 1, sets = 3), c(n = 3, m = 2, p = 2, K = 2, sets = 4),
                 c(n = 4, m = 3, p = 2, K = 2, sets = 6), c(n = 1, m = 3, p = 0, K = 3, sets = 2))
  for (s in shapes) {
    mod <- rand_path_model(s[["n"]], s[["m"]], s[["p"]], s[["K"]], nSets = s[["sets"]], seed = 12)
    ref <- ref_base_amat(mod)
    L <- nrow(ref$base)
    target <- ref$base + matrix(rnorm(L), L, 1)
    w <- matrix(runif(L, 0.2, 2), L, 1)
    label <- paste(names(s), s, sep = " = ", collapse = ", ")
    want <- ref_thetaV(target, w, ref$base, ref$Amat)
    th <- THETAV(mod, target, w)
    expect_equal(th, want, tolerance = 1e-8, info = label)
    # R's own weighted least squares gives the same coefficients and residuals
    wls <- lm.wfit(ref$Amat, as.vector(target - ref$base), as.vector(w))
    expect_equal(as.vector(th), unname(wls$coefficients), tolerance = 1e-8, info = label)
    expect_equal(QSTAR(mod, target, w), sum(w * wls$residuals^2), tolerance = 1e-8, info = label)
    expect_equal(QSTAR(mod, target, w), ref_qstar(target, w, ref$base, ref$Amat, want),
                 tolerance = 1e-8, info = label)
  }
})

test_that("weights as L x 1, 1 x L or L x L give the same thetaV; Qstar needs L x 1", {
  mod <- rand_path_model(3, 2, 2, 2, nSets = 4, seed = 13)
  ref <- ref_base_amat(mod)
  L <- nrow(ref$base)
  target <- ref$base + matrix(rnorm(L), L, 1)
  w <- runif(L, 0.5, 1.5)
  col <- THETAV(mod, target, matrix(w, L, 1))
  expect_equal(THETAV(mod, target, matrix(w, 1, L)), col, tolerance = 1e-13)
  sq <- diag(w); sq[1, 2] <- 99; sq[L, 1] <- -5   # only the diagonal counts
  expect_equal(THETAV(mod, target, sq), col, tolerance = 1e-13)
  msg <- paste0("element-wise multiplication: incompatible matrix dimensions: ", L, "x1 and 1x", L)
  console <- capture.output(err <- tryCatch(QSTAR(mod, target, matrix(w, 1, L)), error = identity))
  expect_identical(conditionMessage(err), msg)
  expect_identical(console, c("", paste("error:", msg)))
  # a weight of 0 removes the row from the fit
  w0 <- w; w0[3] <- 0
  far <- target; far[3] <- 1e6
  expect_equal(THETAV(mod, far, matrix(w0, L, 1)), THETAV(mod, target, matrix(w0, L, 1)),
               tolerance = 1e-10)
})

test_that("J = 0: an L x 0 Amat, a 0 x 1 thetaV and the plain weighted distance", {
  mod <- rand_path_model(3, 2, 1, 2, nSets = 1, seed = 14)
  ref <- ref_base_amat(mod)
  L <- nrow(ref$base)
  target <- ref$base + 0.5
  w <- matrix(seq_len(L), L, 1)
  res <- with_console(THETAV(mod, target, w))
  expect_identical(res$value, matrix(0, 0, 1))
  expect_identical(res$console, character())   # no singular-system warning for 0 x 0
  expect_equal(QSTAR(mod, target, w), sum(w * 0.25), tolerance = 1e-12)
})

test_that("an exact target is fitted exactly, and a target at the base gives zero", {
  mod <- rand_path_model(3, 3, 1, 1, nSets = 3, seed = 15)
  ref <- ref_base_amat(mod)
  L <- nrow(ref$base)
  w <- matrix(runif(L, 0.5, 2), L, 1)
  cf <- c(0.7, -1.3)
  expect_equal(THETAV(mod, ref$base + ref$Amat %*% cf, w), matrix(cf, 2, 1), tolerance = 1e-9)
  expect_equal(QSTAR(mod, ref$base + ref$Amat %*% cf, w), 0, tolerance = 1e-12)
  expect_equal(THETAV(mod, ref$base, w), matrix(0, 2, 1), tolerance = 1e-12)
})

test_that("a singular normal matrix warns and returns the least-squares solution", {
  # sets 2 and 3 equal: two equal columns of Amat
  mod <- rand_path_model(3, 2, 2, 2, nSets = 3, seed = 16)
  mod$innerCovSets[[3]] <- mod$innerCovSets[[2]]
  mod$outerCovSets[[3]] <- mod$outerCovSets[[2]]
  ref <- ref_base_amat(mod)
  L <- nrow(ref$base)
  target <- ref$base + matrix(rnorm(L), L, 1)
  w <- matrix(runif(L, 0.5, 2), L, 1)
  res <- with_console(THETAV(mod, target, w))
  expect_match(res$console, "^warning: solve\\(\\): system is", all = FALSE)
  expect_false(any(grepl("^error:", res$console)))
  N <- t(ref$Amat) %*% (as.vector(w) * ref$Amat)
  z <- t(ref$Amat) %*% (as.vector(w) * (target - ref$base))
  expect_equal(res$value, ref_pinv(N) %*% z, tolerance = 1e-6)
  # the fit is as good as with one of the two columns
  one <- lm.wfit(ref$Amat[, 1, drop = FALSE], as.vector(target - ref$base), as.vector(w))
  capture.output(q <- QSTAR(mod, target, w))
  expect_equal(q, sum(w * one$residuals^2), tolerance = 1e-8)
  # all weights 0: a zero fit and Qstar 0
  capture.output(th0 <- THETAV(mod, target, w * 0), q0 <- QSTAR(mod, target, w * 0))
  expect_identical(th0, matrix(0, 2, 1))
  expect_identical(q0, 0)
})

test_that("a normal matrix that solve gives up on falls back to its inverse", {
  # a NaN weight: solve finds no solution, inv(N) is NaN and so is thetaV
  mod <- scalar_sets(2)
  res <- with_console(THETAV(mod, matrix(c(14, 97), 2, 1), matrix(c(3, NaN), 2, 1)))
  expect_identical(dim(res$value), c(1L, 1L))
  expect_true(is.nan(res$value[1, 1]))
  expect_true("error: solve(): solution not found" %in% res$console)
})

test_that("size errors of the fit carry Armadillo's wording", {
  mod <- scalar_sets(2)   # L = 2, J = 1
  target <- matrix(c(14, 97), 2, 1); w <- matrix(c(3, 1), 2, 1)
  cases <- list(
    list(label = "weights with L + 1 rows", target = target, w = matrix(1, 3, 1),
         msg = "matrix multiplication: incompatible matrix dimensions: 1x2 and 3x3"),
    list(label = "target 1 x 2", target = matrix(c(14, 97), 1, 2), w = w,
         msg = "subtraction: incompatible matrix dimensions: 1x2 and 2x1"),
    list(label = "target with 3 rows", target = matrix(1, 3, 1), w = w,
         msg = "subtraction: incompatible matrix dimensions: 3x1 and 2x1")
  )
  for (cs in cases) for (entry in c("computeThetaV", "computeQstar")) {
    label <- paste(entry, cs$label, sep = ": ")
    console <- capture.output(err <- tryCatch(fit_call(entry, mod, cs$target, cs$w),
                                              error = identity))
    expect_identical(conditionMessage(err), cs$msg, info = label)
    expect_identical(console, c("", paste("error:", cs$msg)), info = label)
  }
  # a set with another number of components gives a delta vector of another length
  bad <- mod; bad$innerCovSets[[2]] <- list(matrix(5), matrix(5)); bad$outerCovSets[[2]] <- list(matrix(1), matrix(1))
  capture.output(expect_error(THETAV(bad, target, w),
                              "^subtraction: incompatible matrix dimensions: 3x1 and 2x1$"))
  # errors of the path model reach R once, from any set
  bad <- mod; bad$innerCovSets[[2]] <- list(matrix(1, 2, 2))
  msg <- "matrix multiplication: incompatible matrix dimensions: 1x1 and 2x2"
  console <- capture.output(err <- tryCatch(QSTAR(bad, target, w), error = identity))
  expect_identical(conditionMessage(err), msg)
  expect_identical(console, c("", paste("error:", msg)))
})

test_that("conversions: arguments 5 to 8 before the path model", {
  mod <- scalar_sets(2)
  target <- matrix(c(14, 97), 2, 1); w <- matrix(c(3, 1), 2, 1)
  bad <- mod; bad$innerPath <- matrix(0, 2, 3)   # would fail in computeDelta
  for (entry in c("computeThetaV", "computeQstar")) {
    expect_error(fit_call(entry, bad, c(14, 97), w), "^Not a matrix\\.$", info = entry)
    expect_error(fit_call(entry, bad, target, 3), "^Not a matrix\\.$", info = entry)
    expect_error(fit_call(entry, bad, target, w, outerSets = quote(undefined_sets)),
                 "undefined_sets", info = entry)
    expect_error(fit_call(entry, mod, target, w, innerSets = list(list(1), list(matrix(5)))),
                 "^Not a matrix\\.$", info = entry)
  }
})

test_that("lists of sets are refused when they lack the base set or inner sets", {
  mod <- scalar_sets(3)
  target <- matrix(c(14, 97), 2, 1); w <- matrix(c(3, 1), 2, 1)
  cases <- list(
    list(label = "no inner sets", inner = list(), outer = mod$outerCovSets,
         msg = "^innerCovSets has no elements; element 1, the base set, is needed$"),
    list(label = "no outer sets", inner = mod$innerCovSets, outer = NULL,
         msg = "^outerCovSets has no elements; element 1, the base set, is needed$"),
    list(label = "fewer inner than outer sets", inner = mod$innerCovSets[1:2], outer = mod$outerCovSets,
         msg = "^innerCovSets has 2 elements but outerCovSets has 3; one inner set per outer set is needed$"),
    list(label = "an outer set shorter than its inner set",
         inner = list(list(matrix(4)), list(matrix(5), matrix(5))),
         outer = list(list(matrix(1)), list(matrix(1))),
         msg = "^outerCovSets\\[\\[2\\]\\] has 1 element but innerCovSets\\[\\[2\\]\\] has 2; one outer covariance matrix per component is needed$"),
    list(label = "an empty outer base set", inner = list(list(matrix(4))), outer = list(list()),
         msg = "^outerCovSets\\[\\[1\\]\\] has 0 elements but innerCovSets\\[\\[1\\]\\] has 1")
  )
  for (cs in cases) for (entry in c("computeThetaV", "computeQstar")) {
    expect_error(fit_call(entry, mod, target, w, innerSets = cs$inner, outerSets = cs$outer),
                 cs$msg, info = paste(entry, cs$label, sep = ": "))
  }
  # extra inner sets are ignored
  two <- scalar_sets(2)
  expect_identical(THETAV(two, target, w, innerSets = c(two$innerCovSets, list("extra"))),
                   THETAV(two, target, w))
})
