# Twin pairs with moderated components (the path of component k of a twin
# with moderator value m is a_k + b_k m; m differs within a pair), and the
# moderated ACE model written in OpenMx with the moderator as a definition
# variable.

sim_moderated <- function(n, a, b, beta = c(1, 0.3), seed = 1) {
  set.seed(seed)
  zyg <- rep(c("MZ", "DZ"), length.out = n)
  m1 <- rnorm(n); m2 <- 0.5 * m1 + sqrt(0.75) * rnorm(n)
  A1 <- rnorm(n); A2 <- ifelse(zyg == "MZ", A1, 0.5 * A1 + sqrt(0.75) * rnorm(n))
  C <- rnorm(n)
  p <- function(k, m) a[[k]] + b[[k]] * m
  y1 <- beta[1] + beta[2] * m1 + p("A", m1) * A1 + p("C", m1) * C + p("E", m1) * rnorm(n)
  y2 <- beta[1] + beta[2] * m2 + p("A", m2) * A2 + p("C", m2) * C + p("E", m2) * rnorm(n)
  data.frame(pair = seq_len(n), zygosity = zyg, m1 = m1, m2 = m2, y1 = y1, y2 = y2)
}

# Moderated models can have several maxima; OpenMx starts from `start`
# (named a*, b*, b0, b1), the truth of simulated data.
omx_moderated <- function(w, start) {
  grp <- function(z) {
    r <- if (z == "MZ") 1 else 0.5
    path <- function(k, t) sprintf("(a%s + b%s * m%d)", k, k, t)
    cross <- sprintf("%g * %s * %s + %s * %s", r, path("A", 1), path("A", 2), path("C", 1), path("C", 2))
    v <- function(t) sprintf("%s^2 + %s^2 + %s^2", path("A", t), path("C", t), path("E", t))
    S <- sprintf("rbind(cbind(%s, %s), cbind(%s, %s))", v(1), cross, cross, v(2))
    one <- function(nm, v) OpenMx::mxMatrix("Full", 1, 1, TRUE, v, labels = paste0("p_", nm), name = nm)
    OpenMx::mxModel(z, OpenMx::mxData(w[w$zygosity == z, ], type = "raw"),
      one("aA", start[["aA"]]), one("bA", start[["bA"]]), one("aC", start[["aC"]]),
      one("bC", start[["bC"]]), one("aE", start[["aE"]]), one("bE", start[["bE"]]),
      one("b0", start[["b0"]]), one("b1", start[["b1"]]),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.m1", name = "m1"),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.m2", name = "m2"),
      OpenMx::mxAlgebra(cbind(b0 + b1 * m1, b0 + b1 * m2), name = "mu"),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(S)), name = "S"))),
      OpenMx::mxExpectationNormal("S", "mu", dimnames = c("y1", "y2")),
      OpenMx::mxFitFunctionML())
  }
  m <- OpenMx::mxModel("moderated", grp("MZ"), grp("DZ"),
                       OpenMx::mxFitFunctionMultigroup(c("MZ", "DZ")))
  OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")
  suppressMessages(OpenMx::mxRun(m, silent = TRUE))
}

# The moderated twin log-likelihood from the formulas: psi in the order of
# coef() of kinFit(y ~ m, moderator = ~ m) (b0, b1, then a, b of A, C, E).
ref_moderated_ll <- function(psi, w) {
  p <- function(k, m) psi[[2 + 2 * k - 1]] + psi[[2 + 2 * k]] * m
  ll <- 0
  for (i in seq_len(nrow(w))) {
    m <- c(w$m1[i], w$m2[i]); y <- c(w$y1[i], w$y2[i])
    r <- if (w$zygosity[i] == "MZ") 1 else 0.5
    s <- sapply(1:3, function(k) p(k, m))           # 2 x 3: twins x (A, C, E)
    V <- diag(rowSums(s^2))
    V[1, 2] <- V[2, 1] <- r * s[1, 1] * s[2, 1] + s[1, 2] * s[2, 2]
    o <- !is.na(y)
    ll <- ll + ref_dmvn((y - psi[[1]] - psi[[2]] * m)[o], V[o, o, drop = FALSE])
  }
  ll
}

# Plain-R predictions of the moderated components of every twin, given the
# observed twins of the pair: with p_k(m) = a_k + b_k m and V built per pair,
# u_k = C_k V^-1 (y - mu)_o and var = Var(u_k) - C_k V^-1 C_k', where
# C_k[t, o] = R_k[t, o] p_k(m_t) p_k(m_o).  psi as in ref_moderated_ll().
# Returns a data frame with pair, twin, component, estimate, variance.
ref_moderated_blup <- function(psi, w) {
  out <- NULL
  for (i in seq_len(nrow(w))) {
    m <- c(w$m1[i], w$m2[i]); y <- c(w$y1[i], w$y2[i])
    r <- if (w$zygosity[i] == "MZ") 1 else 0.5
    Rk <- list(A = matrix(c(1, r, r, 1), 2), C = matrix(1, 2, 2), E = diag(2))
    Ck <- lapply(1:3, function(k) {
      p <- psi[[2 + 2 * k - 1]] + psi[[2 + 2 * k]] * m
      Rk[[k]] * outer(p, p)
    })
    V <- Ck[[1]] + Ck[[2]] + Ck[[3]]
    o <- !is.na(y)
    res <- (y - psi[[1]] - psi[[2]] * m)[o]
    for (k in 1:3) {
      C <- Ck[[k]][, o, drop = FALSE]
      Vi <- solve(V[o, o, drop = FALSE])
      out <- rbind(out, data.frame(pair = w$pair[i], twin = 1:2, component = names(Rk)[k],
                                   estimate = drop(C %*% Vi %*% res),
                                   variance = diag(Ck[[k]]) - rowSums((C %*% Vi) * C)))
    }
  }
  out
}
