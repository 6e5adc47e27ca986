# The saturated twin model of twinData written by hand in OpenMx: per
# zygosity group a mean (intercept) and variance per twin and a twin
# covariance, the age effect common; the steps of the assumption tests as
# equal labels of the intercepts and variances of the groups sharing a key.

# Keys of the ten groups (label.twin) at each step, from the design of
# twinData: DZOS twin 1 is female, twin 2 male.
assumption_keys <- function(step) {
  z <- rep(c("MZFF", "MZMM", "DZFF", "DZMM", "DZOS"), each = 2); t <- rep(1:2, 5)
  sex <- ifelse(grepl("FF", z) | (z == "DZOS" & t == 1), "F", "M")
  own <- paste0(z, t)
  key <- switch(step,
    saturated = own,
    order = ifelse(z == "DZOS", own, z),
    zygosity = ifelse(z == "DZOS", own, sex),
    opposite = sex,
    sex = rep("all", 10))
  stats::setNames(key, paste0(z, ".", t))
}

omx_saturated <- function(d, step) {
  key <- assumption_keys(step)
  grp <- function(z) {
    k <- key[paste0(z, ".", 1:2)]
    OpenMx::mxModel(z, OpenMx::mxData(d[d$zygosity == z, ], type = "raw"),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.age", name = "age"),
      OpenMx::mxMatrix("Full", 1, 1, TRUE, 0.02, labels = "b_age", name = "b"),
      OpenMx::mxMatrix("Full", 1, 2, TRUE, 21, labels = paste0("m_", k), name = "m"),
      OpenMx::mxMatrix("Symm", 2, 2, TRUE, c(0.8, 0.3, 0.8),
                       labels = c(paste0("v_", k[1]), paste0("c_", z), paste0("v_", k[2])),
                       lbound = c(1e-6, NA, 1e-6), name = "S"),
      OpenMx::mxAlgebra(m + b %x% age, name = "mu"),
      OpenMx::mxExpectationNormal("S", "mu", dimnames = c("bmi1", "bmi2")),
      OpenMx::mxFitFunctionML())
  }
  gs <- lapply(c("MZFF", "MZMM", "DZFF", "DZMM", "DZOS"), grp)
  m <- OpenMx::mxModel("saturated", gs,
                       OpenMx::mxFitFunctionMultigroup(vapply(gs, function(g) g$name, "")))
  OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")
  suppressMessages(OpenMx::mxRun(m, silent = TRUE))
}
