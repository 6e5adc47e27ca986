# getDelta and computeDelta: the packing of the delta vector, the path model
# behind it, and the errors of both.

test_that("getDelta packs m = 2, p = 3, K = 2 in the order of the layout table", {
  coef <- matrix(c(1, 4, 2, 5, 3, 6), 2, 3)            # rows (1, 2, 3), (4, 5, 6)
  S1 <- matrix(c(11, 21, 12, 22), 2, 2)                 # lower (2, 1) = 21, upper 12
  S2 <- matrix(c(111, 121, 112, 122), 2, 2)
  want <- c(coef[1, 1], coef[1, 2], coef[1, 3], S1[1, 1], S2[1, 1],
            coef[2, 1], coef[2, 2], coef[2, 3], S1[2, 2], S2[2, 2], S1[2, 1], S2[2, 1])
  expect_identical(DELTA(coef, list(S1, S2)), matrix(want, 12, 1))
})

test_that("getDelta packs m = 3, p = 1, K = 1 with r descending", {
  coef <- matrix(c(1, 2, 3), 3, 1)
  S <- matrix(c(11, 21, 31, 12, 22, 32, 13, 23, 33), 3, 3)
  want <- c(coef[1], S[1, 1], coef[2], S[2, 2], S[2, 1], coef[3], S[3, 3], S[3, 2], S[3, 1])
  expect_identical(DELTA(coef, list(S)), matrix(want, 9, 1))
})

test_that("getDelta equals the position formula over a table of shapes", {
  shapes <- list(c(m = 1, p = 2, K = 3), c(m = 4, p = 2, K = 3), c(m = 5, p = 0, K = 2),
                 c(m = 3, p = 4, K = 0), c(m = 6, p = 1, K = 1), c(m = 2, p = 2, K = 5))
  set.seed(2)
  for (s in shapes) {
    m <- s[["m"]]; p <- s[["p"]]; K <- s[["K"]]
    coef <- matrix(rnorm(m * p), m, p)
    # larger and non-symmetric: only the leading lower triangle is read
    covs <- lapply(seq_len(K), function(k) matrix(rnorm((m + 2)^2), m + 2, m + 2))
    d <- DELTA(coef, covs)
    label <- paste0("m = ", m, ", p = ", p, ", K = ", K)
    expect_identical(dim(d), as.integer(c((K + p) * m + K * m * (m - 1) / 2, 1)), info = label)
    expect_identical(d, ref_delta(coef, lapply(covs, function(S) S[seq_len(m), seq_len(m), drop = FALSE])),
                     info = label)
  }
})

test_that("getDelta edge shapes: no rows, no components, no coefficients", {
  # m = 0: an empty 0 x 1 matrix, and no element of covList is read
  expect_identical(DELTA(matrix(0, 0, 3), list("not read", NULL)), matrix(0, 0, 1))
  # K = 0: the coefficients row after row
  coef <- matrix(1:6, 2, 3)
  expect_identical(DELTA(coef, list()), matrix(as.double(c(1, 3, 5, 2, 4, 6)), 6, 1))
  # p = 0 with m = 1: just the variances
  expect_identical(DELTA(matrix(0, 1, 0), list(matrix(7), matrix(8))), matrix(c(7, 8), 2, 1))
  # integer and logical input is read as doubles
  expect_identical(DELTA(matrix(2L), list(matrix(TRUE))), matrix(c(2, 1), 2, 1))
})

test_that("getDelta errors: small covariance matrices and malformed arguments", {
  cases <- list(
    list(label = "m = 3 with a 2 x 2 matrix", coef = matrix(0, 3, 1),
         cov = list(matrix(1, 3, 3), matrix(1, 2, 2)), pattern = "^Mat::operator\\(\\): index out of bounds$"),
    list(label = "a 3 x 2 matrix for m = 3", coef = matrix(0, 3, 1),
         cov = list(matrix(1, 3, 2)), pattern = "^Mat::operator\\(\\): index out of bounds$"),
    list(label = "a 0 x 0 matrix", coef = matrix(0, 1, 1), cov = list(matrix(0, 0, 0)),
         pattern = "^Mat::operator\\(\\): index out of bounds$"),
    list(label = "coefMat without dim", coef = 1, cov = list(matrix(1)), pattern = "^Not a matrix\\.$"),
    list(label = "covList element without dim", coef = matrix(1), cov = list(1),
         pattern = "^Not a matrix\\.$"),
    list(label = "character covList element", coef = matrix(1), cov = list(matrix("a")),
         pattern = "^Not compatible with requested type"),
    list(label = "covList that as.list cannot convert", coef = matrix(1), cov = quote(undefined_covariances),
         pattern = "undefined_covariances")
  )
  for (cs in cases) {
    console <- capture.output(err <- tryCatch(DELTA(cs$coef, cs$cov), error = identity))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), cs$pattern, info = cs$label)
  }
  # Armadillo's line on the console comes once, before the R error
  console <- capture.output(try(DELTA(matrix(0, 3, 1), list(matrix(1, 2, 2))), silent = TRUE))
  expect_identical(console, c("", "error: Mat::operator(): index out of bounds"))
})

test_that("a delta length the matrices cannot back is never allocated", {
  # L = 1e6 + 1e6 (1e6 - 1) / 2 overflows the element count of a matrix
  expect_error(DELTA(matrix(0, 1e6, 0), list(matrix(1))),
               "1000000 x 0 coefMat with 1 covList matrix gives a delta vector of .* more than the 4294967295")
  expect_error(DELTA(matrix(0, 2^31 - 1, 0), rep(list(matrix(1)), 3)), "more than the 4294967295")
  # L of about 1.25e9 fits, but a 1 x 1 matrix cannot supply it: the index
  # error of the packing, without a 10 GB result being formed first
  capture.output(expect_error(DELTA(matrix(0, 5e4, 0), list(matrix(1))),
                              "index out of bounds"))
})

# ---------------------------------------------------------------------------

scalar_model <- list(innerPath = matrix(0.5), outerLoad = matrix(2), innerCoef = matrix(3),
                     outerCoef = matrix(1), innerCovList = list(matrix(4)),
                     outerCovList = list(matrix(1)))

test_that("computeDelta: the scalar model gives (13, 65)", {
  expect_identical(PATH_DELTA(scalar_model), matrix(c(13, 65), 2, 1))
})

test_that("computeDelta: a singular I - innerPath falls back to the pseudo-inverse", {
  mod <- scalar_model; mod$innerPath <- matrix(1)
  res <- with_console(PATH_DELTA(mod))
  expect_identical(res$value, matrix(c(1, 1), 2, 1))
  expect_identical(res$console, c("", "error: inv(): matrix is singular"))
  # a rank-deficient 3 x 3 case against the pseudo-inverse from svd()
  mod <- rand_path_model(3, 2, 2, 2, seed = 4)
  mod$innerPath <- diag(3) - matrix(c(1, 2, 3, 2, 4, 6, 0, 1, 1), 3, 3)  # I - B of rank 2
  res <- with_console(PATH_DELTA(mod))
  expect_match(res$console, "^error: inv\\(\\): matrix is singular$", all = FALSE)
  expect_equal(res$value, ref_path_delta(mod), tolerance = 1e-10)
})

test_that("computeDelta equals the plain-R path model over a table of shapes", {
  shapes <- list(c(n = 1, m = 1, p = 1, K = 1), c(n = 3, m = 2, p = 2, K = 2),
                 c(n = 4, m = 3, p = 1, K = 3), c(n = 2, m = 4, p = 3, K = 1),
                 c(n = 5, m = 5, p = 0, K = 2), c(n = 6, m = 2, p = 2, K = 0))
  for (s in shapes) {
    mod <- rand_path_model(s[["n"]], s[["m"]], s[["p"]], s[["K"]], seed = 3)
    label <- paste(names(s), s, sep = " = ", collapse = ", ")
    expect_equal(PATH_DELTA(mod), ref_path_delta(mod), tolerance = 1e-12, info = label)
  }
})

test_that("computeDelta: innerPath zero, K = 0 and longer outer lists", {
  mod <- rand_path_model(3, 2, 2, 2, seed = 5)
  mod$innerPath <- matrix(0, 3, 3)
  Lam <- mod$outerLoad
  covs <- Map(function(G, H) Lam %*% G %*% t(Lam) + H, mod$innerCovList, mod$outerCovList)
  expect_equal(PATH_DELTA(mod), ref_delta(mod$outerCoef + Lam %*% mod$innerCoef, covs),
               tolerance = 1e-13)
  # K = 0: the coefficients only, and outerCovList is not read
  d0 <- PATH_DELTA(mod, list(), list("not read"))
  expect_identical(dim(d0), c(4L, 1L))
  expect_equal(d0, ref_delta(mod$outerCoef + Lam %*% mod$innerCoef, list()), tolerance = 1e-13)
  # extra outer covariance matrices are ignored
  expect_identical(PATH_DELTA(mod, mod$innerCovList, c(mod$outerCovList, list("extra"))),
                   PATH_DELTA(mod))
})

test_that("computeDelta: size errors carry Armadillo's wording, once", {
  mod <- rand_path_model(2, 3, 3, 2, seed = 6)   # n = 2, m = 3, p = 3
  cases <- list(
    list(label = "2 x 3 innerPath", set = list(innerPath = matrix(0, 2, 3)),
         msg = "subtraction: incompatible matrix dimensions: 2x2 and 2x3"),
    list(label = "outerLoad without n columns", set = list(outerLoad = matrix(1, 3, 1)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x1 and 2x2"),
    list(label = "innerCoef without n rows", set = list(innerCoef = matrix(1, 3, 3)),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x3"),
    list(label = "outerCoef not m x p", set = list(outerCoef = matrix(1, 2, 2)),
         msg = "addition: incompatible matrix dimensions: 2x2 and 3x3"),
    list(label = "innerCovList element with 3 rows",
         set = list(innerCovList = list(diag(2), diag(3))),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x3"),
    list(label = "innerCovList element 2 x 3",
         set = list(innerCovList = list(diag(2), matrix(1, 2, 3))),
         msg = "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x3"),
    list(label = "outerCovList element 2 x 2",
         set = list(outerCovList = list(diag(3), diag(2))),
         msg = "addition: incompatible matrix dimensions: 3x3 and 2x2")
  )
  for (cs in cases) {
    bad <- do.call(with_arg, c(list(mod), cs$set))
    console <- capture.output(err <- tryCatch(PATH_DELTA(bad), error = identity))
    expect_identical(conditionMessage(err), cs$msg, info = cs$label)
    expect_s3_class(err, "std::logic_error")
    expect_identical(console, c("", paste0("error: ", cs$msg)), info = cs$label)
  }
})

test_that("computeDelta: mis-shaped empty operands fail without forming huge products", {
  # each would first form a 1e5 x 1e5 product of zeros (80 GB) before its mismatch
  cases <- list(
    list(label = "outerCoef against 0-column A innerCoef",
         args = list(matrix(0, 0, 0), matrix(0, 1e5, 0), matrix(0, 0, 1e5), matrix(1, 2, 2),
                     list(), list()),
         msg = "addition: incompatible matrix dimensions: 2x2 and 100000x100000"),
    list(label = "innerCovList element 1 x 1e5",
         args = list(matrix(0), matrix(0, 1e5, 1), matrix(0, 1, 1), matrix(0, 1e5, 1),
                     list(matrix(4, 1, 1e5)), list(matrix(1))),
         msg = "matrix multiplication: incompatible matrix dimensions: 100000x100000 and 1x100000"),
    list(label = "outerCovList element 1 x 1 for m = 1e5",
         args = list(matrix(0, 0, 0), matrix(0, 1e5, 0), matrix(0, 0, 1), matrix(0, 1e5, 1),
                     list(matrix(0, 0, 0)), list(matrix(1))),
         msg = "addition: incompatible matrix dimensions: 100000x100000 and 1x1")
  )
  for (cs in cases) {
    console <- capture.output(
      err <- tryCatch(do.call(.Call, c("computeDelta", cs$args, PACKAGE = "kinlik")),
                      error = identity))
    expect_identical(conditionMessage(err), cs$msg, info = cs$label)
  }
})

test_that("computeDelta: conversions and refusals", {
  mod <- scalar_model
  expect_error(PATH_DELTA(with_arg(mod, innerPath = 0.5)), "^Not a matrix\\.$")
  expect_error(PATH_DELTA(with_arg(mod, outerCoef = "a")), "^Not a matrix\\.$")
  expect_error(PATH_DELTA(with_arg(mod, outerLoad = matrix("a"))),
               "Not compatible with requested type")
  expect_error(PATH_DELTA(mod, list(1)), "^Not a matrix\\.$")
  expect_error(PATH_DELTA(mod, list(matrix(4), matrix(4)), list(matrix(1))),
               "^outerCovList has 1 element but innerCovList has 2; one outer covariance matrix per component is needed$")
  expect_error(PATH_DELTA(mod, list(matrix(4)), NULL),
               "^outerCovList has 0 elements but innerCovList has 1")
  # conversions come first: a non-matrix argument 4 before the short list
  expect_error(PATH_DELTA(with_arg(mod, outerCoef = 1), list(matrix(4), matrix(4))),
               "^Not a matrix\\.$")
  # integer input is read as doubles
  int <- list(innerPath = matrix(0L), outerLoad = matrix(2L), innerCoef = matrix(3L),
              outerCoef = matrix(1L), innerCovList = list(matrix(4L)), outerCovList = list(matrix(1L)))
  expect_identical(PATH_DELTA(int), matrix(c(7, 17), 2, 1))
})

test_that("a failed call leaves nothing behind", {
  mod <- rand_path_model(3, 2, 2, 2, seed = 8)
  before <- PATH_DELTA(mod)
  capture.output(try(PATH_DELTA(with_arg(mod, innerPath = matrix(0, 3, 2))), silent = TRUE))
  expect_identical(PATH_DELTA(mod), before)
})
