# Plain-R references for the inference tests: fit-like objects built by hand
# (to test the derived quantities without a fitter), projections onto the
# non-negative orthant for chi-bar-square weights by simulation, central
# differences, and OpenMx twin models written the way a twin researcher
# writes them (MZ and DZ groups, variance parametrisation).

# A "kinFit"-shaped list with the layout of theta: coefficients, then the
# lower triangle of every component matrix, column-major (checked against
# the fitter's layout, which it carries).
fake_fit <- function(beta, Sigma, traits = "y", coefNames = "(Intercept)", vcov = NULL,
                     fixed = NULL, boundary = NULL, bounds = TRUE, loglik = 0, type = "twins") {
  T <- length(traits)
  comps <- names(Sigma)
  vi <- which(lower.tri(diag(T), diag = TRUE), arr.ind = TRUE)
  vi <- vi[order(vi[, 2L], vi[, 1L]), , drop = FALSE]
  th <- c(as.vector(beta), unlist(lapply(Sigma, function(M) as.matrix(M)[vi])))
  nm <- if (T == 1L) c(coefNames, comps) else
    c(paste0(rep(traits, each = length(coefNames)), ":", coefNames),
      paste0(rep(comps, each = nrow(vi)), "[", traits[vi[, 2L]], ",", traits[vi[, 1L]], "]"))
  names(th) <- nm
  P <- length(th)
  if (is.null(vcov)) vcov <- diag(P) * 0.01
  dimnames(vcov) <- list(nm, nm)
  lg <- function(x) stats::setNames(if (is.null(x)) rep(FALSE, P) else nm %in% x, nm)
  fx <- lg(fixed); bd <- lg(boundary)
  vcov[fx | bd, ] <- NA; vcov[, fx | bd] <- NA
  # the fitter's layout of the same model, which must name theta as above
  lay <- kinlik:::layout_build(traits, coefNames, comps, bounds)
  stopifnot(identical(lay$par$name, nm))
  lay <- kinlik:::layout_hold(kinlik:::layout_fix(lay, list(mask = unname(fx), value = unname(th))),
                              unname(bd))
  structure(list(coefficients = th, vcov = vcov, traits = traits, ntraits = T,
                 components = comps, coefNames = coefNames, fixed = fx, boundary = bd,
                 bounds = bounds, loglik = loglik, type = type, nobs = 100, df = sum(!fx),
                 layout = lay),
            class = "kinFit")
}

# A random covariance matrix of size n, reproducible.
rand_cov <- function(n, seed) {
  set.seed(seed)
  M <- matrix(rnorm(n * n), n)
  crossprod(M) / n + diag(n) * 0.1
}

cd_grad <- function(f, x, h = 1e-6) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h * max(1, abs(x[i])))
    (f(x + e) - f(x - e)) / (2 * e[i])
  }, numeric(1))
}

# Number of positive coordinates of the projection of z onto the orthant
# x >= 0 in the metric of Q = V^-1: the face with the smallest distance among
# those whose unconstrained minimiser is feasible.
orthant_rank <- function(z, Q) {
  k <- length(z)
  best <- Inf; rank <- NA
  for (m in 0:(2^k - 1)) {
    S <- as.logical(bitwAnd(m, 2^(0:(k - 1))))
    x <- numeric(k)
    if (any(S)) {
      N <- !S
      x[S] <- z[S] + if (any(N)) solve(Q[S, S, drop = FALSE], Q[S, N, drop = FALSE] %*% z[N]) else 0
      if (any(x[S] < 0)) next
    }
    d <- drop(crossprod(z - x, Q %*% (z - x)))
    if (d < best) { best <- d; rank <- sum(S) }
  }
  rank
}

# ---------------------------------------------------------------------------
# OpenMx references

# twinData of OpenMx: zyg 1, 2, 6, 7 are MZ pairs (female, male; younger and
# older cohorts), 3, 4, 5, 8, 9, 10 DZ pairs (female, male, opposite sex).
twin_data_bmi <- function(cohort = NULL) {
  data("twinData", package = "OpenMx", envir = environment())
  d <- twinData
  if (!is.null(cohort)) d <- d[d$cohort == cohort, ]
  d$zygo <- ifelse(d$zyg %in% c(1, 2, 6, 7), "MZ", "DZ")
  d <- d[!is.na(d$age), ]
  d
}

# The same pairs in long form, one row per twin, for kinData().
twin_long <- function(wide, traits = "bmi", covs = "age") {
  one <- function(i) {
    out <- data.frame(pair = wide$fam, zygosity = wide$zygo)
    for (t in traits) out[[t]] <- wide[[paste0(t, i)]]
    for (cv in covs) out[[cv]] <- wide[[cv]]
    out
  }
  long <- rbind(one(1), one(2))
  long[order(long$pair), ]
}

# Univariate twin model in the variance parametrisation: A, C (or D) and E
# variances free (lbound 0 unless `unbounded`), a mean with a regression on
# age as a definition variable, MZ and DZ groups with the expected
# covariances [A+C+E, A+C; A+C, A+C+E] and [.., .5A+C; ..] (D: 1 and .25).
omx_twin <- function(wide, second = c("C", "D"), trait = "bmi", cov = "age",
                     start = c(A = 1, S = 1, E = 1), drop = NULL, ci = NULL,
                     unbounded = FALSE) {
  second <- match.arg(second)
  sel <- paste0(trait, 1:2)
  lb <- if (unbounded) NA else 0
  mk <- function(name) {
    free <- !(name %in% drop)
    OpenMx::mxMatrix("Full", 1, 1, free = free, values = if (free) start[[name]] else 0,
                     lbound = lb, labels = paste0("var", name), name = name)
  }
  top <- OpenMx::mxModel("top",
    mk("A"), mk("S"), mk("E"),
    OpenMx::mxMatrix("Full", 1, 1, free = FALSE, values = 0.5, name = "dzA"),
    OpenMx::mxMatrix("Full", 1, 1, free = FALSE, values = if (second == "C") 1 else 0.25,
                     name = "dzS"),
    OpenMx::mxMatrix("Full", 1, 1, free = TRUE, values = mean(unlist(wide[sel]), na.rm = TRUE),
                     labels = "mean", name = "b0"),
    OpenMx::mxMatrix("Full", 1, 1, free = TRUE, values = 0, labels = "slope", name = "bage"),
    OpenMx::mxAlgebra(A + S + E, name = "V"),
    OpenMx::mxAlgebra(A / V, name = "h2"),
    OpenMx::mxAlgebra(S / V, name = "s2"),
    OpenMx::mxAlgebra(rbind(cbind(V, A + S), cbind(A + S, V)), name = "expMZ"),
    OpenMx::mxAlgebra(rbind(cbind(V, dzA %x% A + dzS %x% S), cbind(dzA %x% A + dzS %x% S, V)),
                      name = "expDZ"))
  grp <- function(name, zyg) {
    dd <- wide[wide$zygo == zyg, c(sel, cov)]
    OpenMx::mxModel(name,
      OpenMx::mxData(dd, type = "raw"),
      OpenMx::mxMatrix("Full", 1, 1, free = FALSE, labels = paste0("data.", cov), name = "x"),
      OpenMx::mxAlgebra(cbind(top.b0 + top.bage %x% x, top.b0 + top.bage %x% x), name = "mu"),
      OpenMx::mxExpectationNormal(covariance = paste0("top.exp", zyg), means = "mu",
                                  dimnames = sel),
      OpenMx::mxFitFunctionML())
  }
  m <- OpenMx::mxModel(paste0("twin", second), top, grp("MZ", "MZ"), grp("DZ", "DZ"),
                       OpenMx::mxFitFunctionMultigroup(c("MZ", "DZ")))
  if (!is.null(ci)) m <- OpenMx::mxModel(m, OpenMx::mxCI(ci))
  m
}

omx_run <- function(m, ci = FALSE) {
  OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")
  r <- suppressMessages(OpenMx::mxRun(m, intervals = ci, silent = TRUE))
  # mxTryHard writes its progress to the console even when silent
  utils::capture.output(
    r <- suppressMessages(OpenMx::mxTryHard(r, intervals = ci, silent = TRUE, extraTries = 5,
                                            greenOK = TRUE, bestInitsOutput = FALSE)))
  r
}

omx_ll <- function(r) -0.5 * r$output$Minus2LogLikelihood

# n draws of N(0, V) as rows.
rmvn_rows <- function(n, V) matrix(rnorm(n * nrow(V)), n) %*% chol(V)

# Twin pairs in long form with A, C, D, E variances (pair covariance A + C + D
# within MZ pairs, A/2 + C + D/4 within DZ pairs) and an intercept of 1 plus
# 0.5 x, x shared by the twins of a pair; one row per twin.
sim_twins <- function(nMZ, nDZ, A, C = 0, D = 0, E, seed) {
  set.seed(seed)
  V <- A + C + D + E
  pair <- function(n, r) {
    S <- matrix(c(V, r, r, V), 2)
    rmvn_rows(n, S)
  }
  Y <- rbind(pair(nMZ, A + C + D), pair(nDZ, A / 2 + C + D / 4))
  n <- nMZ + nDZ
  x <- rep(rnorm(n), each = 2)          # a pair-level covariate, like age
  data.frame(pair = rep(seq_len(n), each = 2), zygosity = rep(rep(c("MZ", "DZ"), c(nMZ, nDZ)), each = 2),
             x = x, y = 1 + 0.5 * x + as.vector(t(Y)))
}

# The same pairs one row per pair, for OpenMx.
to_wide <- function(long, trait = "y", cov = "x") {
  a <- long[seq(1, nrow(long), 2), ]; b <- long[seq(2, nrow(long), 2), ]
  w <- data.frame(fam = a$pair, zygo = a$zygosity)
  w[[paste0(trait, 1)]] <- a[[trait]]; w[[paste0(trait, 2)]] <- b[[trait]]
  w[[cov]] <- a[[cov]]
  w
}

# |actual - expected| <= tol elementwise (an absolute tolerance).
expect_abs <- function(actual, expected, tol, info = NULL) {
  d <- max(abs(actual - expected))
  expect_true(is.finite(d) && d <= tol,
              info = paste0(if (!is.null(info)) paste0(info, ": "), "difference ", format(d),
                            " > ", format(tol)))
}
