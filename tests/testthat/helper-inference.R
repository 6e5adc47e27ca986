# Plain-R references for the inference tests: fit-like objects built by hand
# (to test the derived quantities without a fitter), projections onto the
# non-negative orthant for chi-bar-square weights by simulation, central
# differences, and OpenMx twin models written the way a twin researcher
# writes them (MZ and DZ groups, variance parametrisation).

# A "kinFit"-shaped list with the layout of theta: coefficients, then the
# lower triangle of every component matrix, column-major.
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
  structure(list(coefficients = th, vcov = vcov, traits = traits, ntraits = T,
                 components = comps, coefNames = coefNames, fixed = fx, boundary = bd,
                 bounds = bounds, loglik = loglik, type = type, nobs = 100, df = sum(!fx)),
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
                     lbound = lb, labels = paste0("v", name), name = name)
  }
  dz <- if (second == "C") 0.5 else 0.5
  dzS <- if (second == "C") 1 else 0.25
  top <- OpenMx::mxModel("top",
    mk("A"), mk("S"), mk("E"),
    OpenMx::mxMatrix("Full", 1, 1, free = TRUE, values = mean(unlist(wide[sel]), na.rm = TRUE),
                     labels = "b0", name = "b0"),
    OpenMx::mxMatrix("Full", 1, 1, free = TRUE, values = 0, labels = "bage", name = "bage"),
    OpenMx::mxAlgebra(A + S + E, name = "V"),
    OpenMx::mxAlgebra(A / V, name = "h2"),
    OpenMx::mxAlgebra(S / V, name = "s2"),
    OpenMx::mxAlgebra(rbind(cbind(V, A + S), cbind(A + S, V)), name = "expMZ"),
    OpenMx::mxAlgebra(rbind(cbind(V, dz %x% A + dzS %x% S), cbind(dz %x% A + dzS %x% S, V)),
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
  OpenMx::mxOption(NULL, "Default optimizer", "NPSOL")
  r <- suppressMessages(OpenMx::mxRun(m, intervals = ci, silent = TRUE))
  r <- suppressMessages(OpenMx::mxTryHard(r, intervals = ci, silent = TRUE, extraTries = 5,
                                          greenOK = TRUE, bestInitsOutput = FALSE))
  r
}

omx_ll <- function(r) -0.5 * r$output$Minus2LogLikelihood

# n draws of N(0, V) as rows.
rmvn_rows <- function(n, V) matrix(rnorm(n * nrow(V)), n) %*% chol(V)
