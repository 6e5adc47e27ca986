# Grouped twin data (OpenMx's twinData with the sexes of its zygosity
# labels), sex-limitation models of it written in OpenMx by hand, and a
# plain-R likelihood of a two-group twin model from the formulas.

# twinData, one row per pair, with sex1 and sex2 (DZOS pairs are female /
# male, as its help page says) and the two pairs without an age dropped.
tw_sex <- function() {
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  d <- e$twinData[!is.na(e$twinData$age), c("fam", "zygosity", "cohort", "age", "bmi1", "bmi2")]
  z <- as.character(d$zygosity)
  d$sex1 <- factor(ifelse(z %in% c("MZMM", "DZMM"), "male", "female"), c("female", "male"))
  d$sex2 <- factor(ifelse(z %in% c("MZFF", "DZFF"), "female", "male"), c("female", "male"))
  d
}

tw_sex_fit <- function(d, ...)
  kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
         dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE, group = "sex", ...)

# Sex limitation in OpenMx: paths a, c, e >= 0 of each sex (the scalar
# form: those of males k times those of females), the genetic correlation
# rg between the sexes (free in the general form, 1 otherwise), C shared
# fully by opposite-sex twins, means b0 + b1 age per sex with age a
# definition variable.  Returns the run model.
omx_sexlim <- function(d, form = c("general", "common", "scalar"), ci = FALSE) {
  form <- match.arg(form)
  one <- function(nm, v, lb = 0, ub = NA, free = TRUE)
    OpenMx::mxMatrix("Full", 1, 1, free = free, values = v, lbound = lb, ubound = ub,
                     labels = paste0("p_", nm), name = nm)
  pars <- function() {
    m <- list(one("af", 0.75), one("cf", 0.2), one("ef", 0.45),
              one("rg", if (form == "general") 0.5 else 1, lb = -1, ub = 1, free = form == "general"),
              OpenMx::mxMatrix("Full", 1, 2, TRUE, c(21, 0.02), labels = c("p_b0f", "p_b1f"), name = "Bf"),
              OpenMx::mxMatrix("Full", 1, 2, TRUE, c(21, 0.02), labels = c("p_b0m", "p_b1m"), name = "Bm"))
    if (form == "scalar")
      c(m, list(one("k", 0.9), OpenMx::mxAlgebra(k * af, name = "am"),
                OpenMx::mxAlgebra(k * cf, name = "cm"), OpenMx::mxAlgebra(k * ef, name = "em")))
    else c(m, list(one("am", 0.75), one("cm", 0.2), one("em", 0.45)))
  }
  grp <- function(z, s1, s2, r) {
    V <- function(s) sprintf("a%s^2 + c%s^2 + e%s^2", s, s, s)
    cross <- if (s1 == s2) sprintf("%g * a%s^2 + c%s^2", r, s1, s1) else
      sprintf("%g * rg * a%s * a%s + c%s * c%s", r, s1, s2, s1, s2)
    B <- c(f = "Bf", m = "Bm")
    mu <- sprintf("cbind(%s[1,1] + %s[1,2] * age, %s[1,1] + %s[1,2] * age)", B[s1], B[s1], B[s2], B[s2])
    S <- sprintf("rbind(cbind(%s, %s), cbind(%s, %s))", V(s1), cross, cross, V(s2))
    OpenMx::mxModel(z, pars(), OpenMx::mxData(d[d$zygosity == z, ], type = "raw"),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.age", name = "age"),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(mu)), name = "mu"))),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(S)), name = "S"))),
      OpenMx::mxExpectationNormal("S", "mu", dimnames = c("bmi1", "bmi2")),
      OpenMx::mxFitFunctionML())
  }
  gs <- list(grp("MZFF", "f", "f", 1), grp("MZMM", "m", "m", 1), grp("DZFF", "f", "f", 0.5),
             grp("DZMM", "m", "m", 0.5), grp("DZOS", "f", "m", 0.5))
  m <- OpenMx::mxModel("sexlim", gs,
                       OpenMx::mxFitFunctionMultigroup(vapply(gs, function(g) g$name, "")))
  if (ci) m <- OpenMx::mxModel(m, OpenMx::mxCI("p_rg"))
  OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")
  suppressMessages(OpenMx::mxRun(m, intervals = ci, silent = TRUE))
}

# The OpenMx estimates in the parameters of kinFit(group =): variances are
# squared paths; the scalar ratio is k^2.
omx_sexlim_psi <- function(r, form) {
  p <- stats::setNames(r$output$estimate, sub("^p_", "", names(r$output$estimate)))
  out <- c("(Intercept)@female" = p[["b0f"]], "age@female" = p[["b1f"]],
           "(Intercept)@male" = p[["b0m"]], "age@male" = p[["b1m"]])
  if (form == "scalar")
    return(c(out, "A@female" = p[["af"]]^2, "C@female" = p[["cf"]]^2, "E@female" = p[["ef"]]^2,
             "ratio@male" = p[["k"]]^2))
  out <- c(out, "A@female" = p[["af"]]^2, "A@male" = p[["am"]]^2, "C@female" = p[["cf"]]^2,
           "C@male" = p[["cm"]]^2, "E@female" = p[["ef"]]^2, "E@male" = p[["em"]]^2)
  if (form == "general") out <- c(out, "rA[female,male]" = p[["rg"]])
  out
}

# Two-group twin log-likelihood from the formulas, for one-row-per-pair
# data with bmi1, bmi2, age, sex1, sex2 and zygosity (MZ labels start with
# "MZ"): par is a list of b0, b1, A, C, E (each c(female =, male =)), rA and
# rC, the correlations of A and C between the sexes.
ref_group_ll <- function(par, d) {
  sx <- c("female", "male")
  ll <- 0
  for (i in seq_len(nrow(d))) {
    s <- c(as.character(d$sex1[i]), as.character(d$sex2[i]))
    y <- c(d$bmi1[i], d$bmi2[i])
    mu <- par$b0[s] + par$b1[s] * d$age[i]
    rel <- if (substr(d$zygosity[i], 1, 2) == "MZ") 1 else 0.5
    V <- diag(par$A[s] + par$C[s] + par$E[s])
    ra <- if (s[1] == s[2]) 1 else par$rA
    rc <- if (s[1] == s[2]) 1 else par$rC
    V[1, 2] <- V[2, 1] <- rel * ra * sqrt(prod(par$A[s])) + rc * sqrt(prod(par$C[s]))
    o <- !is.na(y)
    ll <- ll + ref_dmvn(y[o] - mu[o], V[o, o, drop = FALSE])
  }
  ll
}

# The log-likelihood and its derivatives in the parameters of a group fit
# (the layout of `fit`) at psi, through the fitter's own evaluator.
fit_eval_at <- function(fit, psi) {
  ev <- kinlik:::make_pack_evaluator(fit$pack)
  obj <- kinlik:::packed_objective(ev, fit$layout)
  obj$eval_theta(psi, 2L)
}
