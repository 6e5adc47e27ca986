# Binary and ordinal traits fitted by kinFit(): twinData-derived traits in
# the long form kinFit() reads and the wide form OpenMx reads, OpenMx's
# ordinal FIML twin models on the total-variance-1 scale, plain-R
# likelihoods of twin pairs and families from the formulas, and seeded
# families with ordinal traits.

# twinData pairs with a known age (`sub`: all pairs, or female or male
# same-sex pairs), trait `v` cut into K categories at its quantiles over both
# twins (category k + 1 at or above the k-th cut), age centred and scaled.
ordfit_twindata <- function(v = "bmi", K = 2, sub = "all") {
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  d <- e$twinData
  d$zygo <- ifelse(d$zyg %in% c(1, 2, 6, 7), "MZ", "DZ")
  d <- d[!is.na(d$age), ]
  if (sub == "female") d <- d[d$zygosity %in% c("MZFF", "DZFF"), ]
  if (sub == "male") d <- d[d$zygosity %in% c("MZMM", "DZMM"), ]
  a <- d[[paste0(v, 1)]]; b <- d[[paste0(v, 2)]]
  q <- stats::quantile(c(a, b), seq_len(K - 1) / K, na.rm = TRUE)
  d$y1 <- findInterval(a, q) + 1; d$y2 <- findInterval(b, q) + 1
  d$agez <- (d$age - 30) / 10
  rownames(d) <- NULL
  d
}

# The pairs one row per twin, the trait an ordered factor of K levels.
ordfit_long <- function(w, K, y = c("y1", "y2"), cont = NULL) {
  out <- data.frame(fam = rep(w$fam, each = 2), zyg = rep(w$zygo, each = 2),
                    agez = rep(w$agez, each = 2),
                    y = factor(as.vector(rbind(w[[y[1]]], w[[y[2]]])), levels = seq_len(K),
                               ordered = TRUE))
  if (!is.null(cont)) out$z <- as.vector(rbind(w[[cont[1]]], w[[cont[2]]]))
  out
}

# OpenMx's ordinal FIML twin model as twin researchers write it, on the
# total-variance-1 scale: A and S (C, or D with `second = "D"`) free at or
# above 0, E = 1 - A - S, K - 1 free thresholds shared by both twins and
# zygosities, and a regression of the liability mean on `cov` (a definition
# variable); `fixA` holds A at that value.  Returns the estimates and
# standard errors of the free parameters (A, S, the thresholds and the
# slope), and the log-likelihood.
ordfit_omx <- function(w, K, second = "C", cov = "agez", fixA = NULL) {
  sel <- c("y1", "y2")
  for (s in sel) w[[s]] <- OpenMx::mxFactor(w[[s]], levels = seq_len(K))
  obs <- unlist(lapply(sel, function(s) as.integer(w[[s]])))
  thr0 <- stats::qnorm(cumsum(tabulate(obs, K))[-K] / sum(!is.na(obs)))
  comp <- function(nm, v, free = TRUE) OpenMx::mxMatrix("Full", 1, 1, free, v, lbound = 0,
                                                        labels = paste0("v", nm), name = nm)
  top <- OpenMx::mxModel("top",
    if (is.null(fixA)) comp("A", 0.3) else comp("A", fixA, FALSE), comp("S", 0.2),
    OpenMx::mxAlgebra(1 - A - S, name = "E"),
    OpenMx::mxMatrix("Full", 1, 1, FALSE, 0.5, name = "dzA"),
    OpenMx::mxMatrix("Full", 1, 1, FALSE, if (second == "C") 1 else 0.25, name = "dzS"),
    OpenMx::mxAlgebra(rbind(cbind(A + S + E, A + S), cbind(A + S, A + S + E)), name = "expMZ"),
    OpenMx::mxAlgebra(rbind(cbind(A + S + E, dzA %x% A + dzS %x% S),
                            cbind(dzA %x% A + dzS %x% S, A + S + E)), name = "expDZ"),
    OpenMx::mxMatrix("Full", K - 1, 2, TRUE, rep(thr0, 2),
                     labels = rep(paste0("t", seq_len(K - 1)), 2), name = "thr",
                     dimnames = list(NULL, sel)),
    OpenMx::mxMatrix("Full", 1, 1, TRUE, 0, labels = "beta", name = "b"))
  grp <- function(z) OpenMx::mxModel(z,
    OpenMx::mxData(w[w$zygo == z, c(sel, cov)], type = "raw"),
    OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = paste0("data.", cov), name = "x"),
    OpenMx::mxAlgebra(cbind(top.b %x% x, top.b %x% x), name = "mu"),
    OpenMx::mxExpectationNormal(paste0("top.exp", z), "mu", thresholds = "top.thr",
                                dimnames = sel),
    OpenMx::mxFitFunctionML())
  r <- ordfit_omx_run("ordinal", top, grp)
  s <- r$parameters
  list(estimate = stats::setNames(s$Estimate, s$name), se = stats::setNames(s$Std.Error, s$name),
       loglik = r$loglik)
}

# An OpenMx model of MZ and DZ groups `grp(z)` around `top`, run to a tight
# optimality tolerance: its parameter table and log-likelihood.
ordfit_omx_run <- function(name, top, grp) {
  m <- OpenMx::mxModel(name, top, grp("MZ"), grp("DZ"),
                       OpenMx::mxFitFunctionMultigroup(c("MZ", "DZ")))
  m <- OpenMx::mxOption(m, "Optimality tolerance", 1e-12)
  r <- suppressMessages(OpenMx::mxRun(m, silent = TRUE, suppressWarnings = TRUE))
  list(parameters = summary(r)$parameters, loglik = -0.5 * r$output$Minus2LogLikelihood)
}

# The twin log-likelihood from the formulas: per pair the bivariate normal
# rectangle of its categories (helper-ordinal.R's one-dimensional
# integral), per single twin the normal interval; liability mean b * agez,
# total variance 1 with pair correlation rMZ or rDZ.
ordfit_twin_loglik <- function(w, tau, b, rMZ, rDZ) {
  ll <- 0
  lim <- function(y) list(lo = c(-Inf, tau)[y], hi = c(tau, Inf)[y])
  for (i in seq_len(nrow(w))) {
    y <- c(w$y1[i], w$y2[i]); mu <- b * w$agez[i]
    o <- !is.na(y)
    if (!any(o)) next
    l <- lim(y)
    if (all(o)) {
      r <- if (w$zygo[i] == "MZ") rMZ else rDZ
      ll <- ll + log(ord_ref_rect2(l$lo[1] - mu, l$hi[1] - mu, l$lo[2] - mu, l$hi[2] - mu, r))
    } else {
      ll <- ll + log(ord_ref_interval(l$lo[o] - mu, l$hi[o] - mu))
    }
  }
  ll
}

# Nuclear families (two parents and size - 2 children) with liabilities
# drawn from A (twice the kinship), C (shared by the household) and E, total
# variance A + C + E, a binary covariate `sex` with effect b, cut at the
# thresholds `tau` into the categories of an ordered factor y.  Returns the
# long data and the kinship matrices by family.
ordfit_families <- function(nfam, sizes = 4:8, A = 0.4, C = 0.2, E = 0.4, b = 0.3,
                            tau = c(-0.3, 0.6), seed = 1) {
  set.seed(seed)
  rows <- vector("list", nfam); kin <- list()
  for (f in seq_len(nfam)) {
    n <- sizes[1L + (f - 1L) %% length(sizes)]
    phi <- matrix(0.25, n, n)
    phi[1, 2] <- phi[2, 1] <- 0
    diag(phi) <- 0.5
    who <- c("mother", "father", paste0("child", seq_len(n - 2L)))
    dimnames(phi) <- list(who, who)
    V <- A * 2 * phi + C + E * diag(n)
    sex <- c(0, 1, stats::rbinom(n - 2L, 1, 0.5))
    l <- b * sex + drop(crossprod(chol(V), stats::rnorm(n)))
    rows[[f]] <- data.frame(fam = paste0("F", f), who = who, sex = sex,
                            y = findInterval(l, tau) + 1L)
    kin[[paste0("F", f)]] <- phi
  }
  d <- do.call(rbind, rows)
  d$y <- factor(d$y, levels = seq_len(length(tau) + 1L), ordered = TRUE)
  list(data = d, kinship = kin)
}

# The log-likelihood of such families from the formulas at the total-variance-1
# parameters `st` (coef(fit, scale = "total")): per family the rectangle of
# its categories under N(b sex, V) by helper-ordinal.R's references
# (mvtnorm::pmvnorm at absolute error `abseps` beyond two members), or with
# `pairwise` the sum over pairs of members of their bivariate
# log-probabilities.  The summed error estimate of the lattice rule relative
# to each probability in attribute "error".
ordfit_family_loglik <- function(fam, st, K, pairwise = FALSE, abseps = 1e-9) {
  tau <- st[sprintf("tau[y,%d|%d]", seq_len(K - 1), 2:K)]
  groups <- ordfit_family_groups(fam)
  # families with the same members, categories and covariates have the same
  # probability: each once, with its count as the weight
  key <- vapply(groups, function(g) paste(c(g$y, g$x, round(g$kern[[1]], 12)), collapse = " "), "")
  first <- !duplicated(key)
  groups <- Map(function(g, n) { g$w <- n; g }, groups[first], as.vector(table(key)[key[first]]))
  ord_loglik_R(groups, matrix(st[["sex"]]), list(matrix(st[["A"]]), matrix(st[["C"]]),
                                                matrix(st[["E"]])), list(unname(tau)),
               pairwise = pairwise, abseps = abseps)
}

# OpenMx's joint twin model of a Gaussian trait z and an ordinal trait y (K
# categories), in the parametrisation of kinFit(): symmetric 2 x 2 A and E
# matrices, free but for E[y, y] = 1, a mean of z with an intercept and a
# slope on `cov`, a slope for the liability of y, and K - 1 thresholds.
# Returns estimates and standard errors by the names of coef(fit) and the
# log-likelihood.
ordfit_omx_joint <- function(w, K, cov = "agez") {
  sel <- c("z1", "y1", "z2", "y2")
  for (s in c("y1", "y2")) w[[s]] <- OpenMx::mxFactor(w[[s]], levels = seq_len(K))
  obs <- c(as.integer(w$y1), as.integer(w$y2))
  thr0 <- stats::qnorm(cumsum(tabulate(obs, K))[-K] / sum(!is.na(obs))) * sqrt(2)
  vz <- stats::var(c(w$z1, w$z2), na.rm = TRUE)
  top <- OpenMx::mxModel("top",
    OpenMx::mxMatrix("Symm", 2, 2, TRUE, c(vz / 2, 0, 1), labels = c("Azz", "Azy", "Ayy"),
                     name = "A"),
    OpenMx::mxMatrix("Symm", 2, 2, c(TRUE, TRUE, FALSE), c(vz / 2, 0, 1),
                     labels = c("Ezz", "Ezy", "Eyy"), name = "E"),
    OpenMx::mxMatrix("Full", 1, 1, FALSE, 0.5, name = "h"),
    OpenMx::mxAlgebra(rbind(cbind(A + E, A), cbind(A, A + E)), name = "expMZ"),
    OpenMx::mxAlgebra(rbind(cbind(A + E, h %x% A), cbind(h %x% A, A + E)), name = "expDZ"),
    OpenMx::mxMatrix("Full", K - 1, 2, TRUE, rep(thr0, 2),
                     labels = rep(paste0("t", seq_len(K - 1)), 2), name = "thr",
                     dimnames = list(NULL, c("y1", "y2"))),
    OpenMx::mxMatrix("Full", 1, 1, TRUE, mean(c(w$z1, w$z2), na.rm = TRUE), labels = "mz0",
                     name = "z0"),
    OpenMx::mxMatrix("Full", 1, 2, TRUE, 0, labels = c("bz", "by"), name = "b"))
  grp <- function(z) OpenMx::mxModel(z,
    OpenMx::mxData(w[w$zygo == z, c(sel, cov)], type = "raw"),
    OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = paste0("data.", cov), name = "x"),
    OpenMx::mxAlgebra(cbind(top.z0 + top.b[1, 1] %x% x, top.b[1, 2] %x% x,
                            top.z0 + top.b[1, 1] %x% x, top.b[1, 2] %x% x), name = "mu"),
    OpenMx::mxExpectationNormal(paste0("top.exp", z), "mu", thresholds = "top.thr",
                                dimnames = sel, threshnames = c("y1", "y2")),
    OpenMx::mxFitFunctionML())
  r <- ordfit_omx_run("joint", top, grp)
  s <- r$parameters
  nm <- c(mz0 = "z:(Intercept)", bz = "z:agez", by = "y:agez", Azz = "A[z,z]", Azy = "A[z,y]",
          Ayy = "A[y,y]", Ezz = "E[z,z]", Ezy = "E[z,y]",
          stats::setNames(sprintf("tau[y,%d|%d]", seq_len(K - 1), 2:K), paste0("t", seq_len(K - 1))))
  list(estimate = stats::setNames(s$Estimate, nm[s$name]), se = stats::setNames(s$Std.Error, nm[s$name]),
       loglik = r$loglik)
}

# One group per family in the format of ordinal_eval() (covariate sex, kernels
# A, C, E), cluster k for the k-th family with an observed value.
ordfit_family_groups <- function(fam) {
  d <- fam$data
  groups <- lapply(split(seq_len(nrow(d)), factor(d$fam, unique(d$fam))), function(r) {
    o <- r[!is.na(d$y[r])]
    phi <- fam$kinship[[d$fam[r[1]]]][d$who[o], d$who[o], drop = FALSE]
    n <- length(o)
    list(y = matrix(as.integer(d$y[o]), n), x = matrix(d$sex[o], 1), trait = rep(1L, n),
         kern = list(2 * unname(phi), matrix(1, n, n), diag(n)))
  })
  groups <- groups[vapply(groups, function(g) nrow(g$y) > 0L, logical(1))]
  Map(function(g, k) { g$cluster <- k; g }, groups, seq_along(groups))
}
