# Plain-R references of the liability-threshold likelihood, written from the
# formulas one cluster at a time, and seeded ordinal data for the tests.

# The rectangle probability of a standard bivariate normal by the
# one-dimensional integral P = int_{a1}^{b1} phi(x) P(a2 < Y <= b2 | x) dx,
# Y | x ~ N(r x, 1 - r^2).  The integrand is positive and each conditional
# interval is taken from its small side, so the result keeps its relative
# accuracy in the tails; nothing here shares code or method with bvn.h.
ord_ref_interval <- function(lo, hi)
  ifelse(lo + hi > 0, pnorm(lo, lower.tail = FALSE) - pnorm(hi, lower.tail = FALSE),
         pnorm(hi) - pnorm(lo))
ord_ref_rect2 <- function(a1, b1, a2, b2, r) {
  s <- sqrt(1 - r^2)
  f <- function(x) dnorm(x) * ord_ref_interval((a2 - r * x) / s, (b2 - r * x) / s)
  # integrate() cannot see a narrow peak inside a long range: cut the range
  # to where phi(x) carries mass, and split it at the conditional mode
  lo <- max(a1, -40); hi <- min(b1, 40)
  if (lo >= hi) return(0)
  brk <- sort(unique(c(lo, hi, pmin(pmax(c(0, a2 * r, b2 * r), lo), hi))))
  sum(vapply(seq_len(length(brk) - 1L), function(i)
    integrate(f, brk[i], brk[i + 1L], rel.tol = 1e-13, abs.tol = 0,
              subdivisions = 1000L)$value, 0))
}

# The same for three standard normal variables of correlation R, by one more
# integral over the first: smooth in its arguments (unlike a randomised
# rule), so that numerical derivatives of it can be taken.
ord_ref_rect3 <- function(A, B, R) {
  b <- R[2:3, 1]
  C <- R[2:3, 2:3] - tcrossprod(b)
  s <- sqrt(diag(C)); r <- C[1, 2] / (s[1] * s[2])
  f <- function(x) vapply(x, function(xi) dnorm(xi) *
    ord_ref_rect2((A[2] - b[1] * xi) / s[1], (B[2] - b[1] * xi) / s[1],
              (A[3] - b[2] * xi) / s[2], (B[3] - b[2] * xi) / s[2], r), 0)
  integrate(f, max(A[1], -12), min(B[1], 12), rel.tol = 1e-11, abs.tol = 0)$value
}

# P(lo < L <= hi) for L ~ N(mu, V), any dimension: exact references up to
# two, mvtnorm's pmvnorm at a tight tolerance beyond (its error estimate in
# attribute "error").
ord_ref_rect <- function(lo, hi, mu, V, abseps = 1e-9, smooth = FALSE) {
  m <- length(mu); s <- sqrt(diag(V))
  A <- (lo - mu) / s; B <- (hi - mu) / s
  if (m == 1L) return(structure(ord_ref_interval(A, B), error = 0))
  if (m == 2L) return(structure(ord_ref_rect2(A[1], B[1], A[2], B[2], V[1, 2] / (s[1] * s[2])),
                                error = 0))
  R <- cov2cor(V)
  if (m == 3L && smooth) return(structure(ord_ref_rect3(A, B, R), error = 0))
  p <- mvtnorm::pmvnorm(lower = A, upper = B, corr = R,
                        algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = abseps, releps = 0))
  structure(as.numeric(p), error = attr(p, "error"))
}

# Parameters as one vector in the evaluator's order, and back.
ord_theta <- function(beta, sigma, thr)
  c(as.vector(beta), unlist(lapply(sigma, function(S) S[lower.tri(S, diag = TRUE)])), unlist(thr))
ord_unpack <- function(theta, p, T, J, ncat) {
  beta <- matrix(theta[seq_len(p * T)], p, T)
  k <- p * T; nth <- T * (T + 1) / 2
  sigma <- lapply(seq_len(J), function(j) {
    S <- matrix(0, T, T)
    S[lower.tri(S, diag = TRUE)] <- theta[k + (j - 1) * nth + seq_len(nth)]
    S + t(S) - diag(diag(S), T)
  })
  k <- k + J * nth
  thr <- list()
  for (t in seq_len(T)) {
    thr[[t]] <- theta[k + seq_len(ncat[t] - 1)]
    k <- k + ncat[t] - 1
  }
  list(beta = beta, sigma = sigma, thr = thr)
}

# Cluster by cluster: V, the means, the limits of every observation, and the
# log-probability of its rectangle (or of all its pairs).  Returns the
# log-likelihood with the summed error estimate in attribute "error".
ord_loglik_R <- function(groups, beta, sigma, thr, pairwise = FALSE, abseps = 1e-9,
                         smooth = FALSE) {
  beta <- as.matrix(beta)
  p <- nrow(beta)
  ll <- 0; err <- 0
  for (gr in groups) {
    m <- nrow(gr$y); tr <- gr$trait
    V <- Reduce(`+`, lapply(seq_along(sigma), function(j) sigma[[j]][tr, tr] * gr$kern[[j]]))
    for (i in seq_len(ncol(gr$y))) {
      w <- if (is.null(gr$w)) 1 else gr$w[i]
      xi <- gr$x[, (i - 1L) * m + seq_len(m), drop = FALSE]
      mu <- vapply(seq_len(m), function(a) sum(xi[, a] * beta[, tr[a]]), 0)
      y <- gr$y[, i]
      lo <- vapply(seq_len(m), function(a) c(-Inf, thr[[tr[a]]])[y[a]], 0)
      hi <- vapply(seq_len(m), function(a) c(thr[[tr[a]]], Inf)[y[a]], 0)
      sets <- if (pairwise && m > 1L) combn(m, 2L, simplify = FALSE) else list(seq_len(m))
      for (s in sets) {
        P <- ord_ref_rect(lo[s], hi[s], mu[s], V[s, s, drop = FALSE], abseps, smooth)
        ll <- ll + w * log(P)
        err <- err + w * attr(P, "error") / P
      }
    }
  }
  structure(ll, error = err)
}

# Central differences of f over theta, and of a vector-valued f (a gradient)
# for a Hessian.
ord_num_grad <- function(f, theta, h = 1e-5)
  vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h)
    (f(theta + e) - f(theta - e)) / (2 * h)
  }, 0)
ord_num_jac <- function(f, theta, h = 1e-5)
  vapply(seq_along(theta), function(k) {
    e <- replace(numeric(length(theta)), k, h)
    (f(theta + e) - f(theta - e)) / (2 * h)
  }, numeric(length(theta)))

# Kernels of a cluster of m: relationship (twin pairs: 1 or 1/2 between the
# two; larger clusters: sibships with 1/2 between all, or two parents and
# their children), shared environment (all ones) and the identity.
ord_kernels <- function(m, kind) {
  A <- switch(kind,
              mz = matrix(1, m, m),
              sib = { K <- matrix(0.5, m, m); diag(K) <- 1; K },
              nuclear = { K <- matrix(0.5, m, m); if (m > 1) K[1, 2] <- K[2, 1] <- 0; diag(K) <- 1; K })
  list(A, matrix(1, m, m), diag(m))
}

# Seeded ordinal data: n clusters of each size in `sizes` (each its own
# group of clusters that share kernels and traits), T traits with ncat[t]
# categories, p covariates (the first an intercept).  Observation a of a
# cluster has trait 1 + (a - 1) %% T.  Liabilities are drawn from the model
# with the parameters returned.
ord_sim <- function(n, sizes, T = 1, p = 2, ncat = rep(2, T), kind = "sib", seed = 1,
                    w = FALSE) {
  set.seed(seed)
  J <- 3
  beta <- matrix(round(runif(p * T, -0.6, 0.6), 2), p, T)
  if (p > 0) beta[1, ] <- 0
  Sg <- function(d) { L <- matrix(runif(T * T, -0.4, 0.4), T); S <- crossprod(L) + diag(d, T); S }
  sigma <- list(Sg(0.4), Sg(0.15), Sg(0.45))
  thr <- lapply(seq_len(T), function(t) sort(qnorm(seq_len(ncat[t] - 1) / ncat[t]) +
                                               runif(ncat[t] - 1, -0.2, 0.2)))
  groups <- list(); nclus <- 0L
  for (m in sizes) {
    kern <- ord_kernels(m, if (m == 2L && kind == "mz") "mz" else kind)
    tr <- as.integer(1 + (seq_len(m) - 1) %% T)
    V <- Reduce(`+`, lapply(seq_len(J), function(j) sigma[[j]][tr, tr] * kern[[j]]))
    x <- matrix(rnorm(p * m * n), p, m * n)
    if (p > 0) x[1, ] <- 1
    y <- matrix(0L, m, n)
    for (i in seq_len(n)) {
      xi <- x[, (i - 1L) * m + seq_len(m), drop = FALSE]
      mu <- vapply(seq_len(m), function(a) sum(xi[, a] * beta[, tr[a]]), 0)
      l <- mu + drop(crossprod(chol(V), rnorm(m)))
      y[, i] <- vapply(seq_len(m), function(a) findInterval(l[a], thr[[tr[a]]]) + 1L, 0L)
    }
    g <- list(y = y, x = x, trait = tr, kern = kern, cluster = nclus + seq_len(n))
    if (w) g$w <- as.numeric(sample(1:3, n, replace = TRUE))
    groups[[length(groups) + 1L]] <- g
    nclus <- nclus + as.integer(n)
  }
  list(groups = groups, beta = beta, sigma = sigma, thr = thr, nclusters = nclus,
       p = p, T = T, J = J, ncat = ncat)
}

# The evaluator and the reference as functions of theta for one data set.
ord_fun <- function(d, what = 2L, pairwise = FALSE) function(theta) {
  u <- ord_unpack(theta, d$p, d$T, d$J, d$ncat)
  ordinal_eval(d$groups, u$beta, u$sigma, u$thr, what = what, nclusters = d$nclusters,
               pairwise = pairwise)
}
ord_ref <- function(d, pairwise = FALSE, smooth = FALSE) function(theta) {
  u <- ord_unpack(theta, d$p, d$T, d$J, d$ncat)
  ord_loglik_R(d$groups, u$beta, u$sigma, u$thr, pairwise = pairwise, smooth = smooth)
}

# Joint groups of Gaussian and ordinal values: each cluster of `size`
# persons has trait 1 Gaussian and trait 2 ordinal (ncat categories), drawn
# from the model; `gauss` and `ord` pick which persons have a value of each.
# The group carries yc, xc, traitc and kernels over the Gaussian values
# first, as ordinal_eval() reads them.
ord_sim_joint <- function(n, size = 2, gauss = seq_len(size), ord = seq_len(size), ncat = 3,
                          p = 2, kind = "sib", seed = 1) {
  set.seed(seed)
  T <- 2; J <- 3
  beta <- matrix(round(runif(p * T, -0.6, 0.6), 2), p, T)
  beta[1, 2] <- 0
  Sg <- function(d) { L <- matrix(runif(T * T, -0.4, 0.4), T); crossprod(L) + diag(d, T) }
  sigma <- list(Sg(0.4), Sg(0.15), Sg(0.45))
  thr <- list(numeric(0), sort(qnorm(seq_len(ncat - 1) / ncat) + runif(ncat - 1, -0.2, 0.2)))
  K <- ord_kernels(size, kind)
  who <- c(gauss, ord); tr <- rep(1:2, c(length(gauss), length(ord)))
  kern <- lapply(seq_len(J), function(j) K[[j]][who, who, drop = FALSE])
  V <- Reduce(`+`, lapply(seq_len(J), function(j) sigma[[j]][tr, tr] * kern[[j]]))
  m <- length(who)
  x <- matrix(rnorm(p * m * n), p, m * n); x[1, ] <- 1
  vals <- matrix(0, m, n)
  for (i in seq_len(n)) {
    xi <- x[, (i - 1L) * m + seq_len(m), drop = FALSE]
    mu <- vapply(seq_len(m), function(a) sum(xi[, a] * beta[, tr[a]]), 0)
    vals[, i] <- mu + drop(crossprod(chol(V), rnorm(m)))
  }
  ic <- which(tr == 1); io <- which(tr == 2)
  cols <- function(idx) as.vector(outer(idx, (seq_len(n) - 1L) * m, `+`))
  y <- matrix(findInterval(vals[io, ], thr[[2]]) + 1L, length(io), n)
  g <- list(y = y, x = x[, cols(io), drop = FALSE], trait = rep(2L, length(io)),
            kern = kern, cluster = seq_len(n),
            yc = vals[ic, , drop = FALSE], xc = x[, cols(ic), drop = FALSE],
            traitc = rep(1L, length(ic)))
  list(groups = list(g), beta = beta, sigma = sigma, thr = thr, nclusters = n, p = p, T = T,
       J = J, ncat = c(1, ncat))
}

# log P(ordinal values | Gaussian values) of joint groups, cluster by
# cluster from the conditional normal law, with `pairwise` the sum over
# pairs of ordinal values.
ord_cond_loglik_R <- function(groups, beta, sigma, thr, pairwise = FALSE, abseps = 1e-9,
                              smooth = FALSE) {
  beta <- as.matrix(beta)
  ll <- 0; err <- 0
  for (gr in groups) {
    mc <- nrow(gr$yc); mo <- nrow(gr$y); m <- mc + mo
    tr <- c(gr$traitc, gr$trait)
    V <- Reduce(`+`, lapply(seq_along(sigma), function(j) sigma[[j]][tr, tr] * gr$kern[[j]]))
    ic <- seq_len(mc); io <- mc + seq_len(mo)
    B <- V[io, ic, drop = FALSE] %*% solve(V[ic, ic, drop = FALSE])
    C <- V[io, io, drop = FALSE] - B %*% V[ic, io, drop = FALSE]
    for (i in seq_len(ncol(gr$y))) {
      w <- if (is.null(gr$w)) 1 else gr$w[i]
      xo <- gr$x[, (i - 1L) * mo + seq_len(mo), drop = FALSE]
      xc <- gr$xc[, (i - 1L) * mc + seq_len(mc), drop = FALSE]
      muo <- vapply(seq_len(mo), function(a) sum(xo[, a] * beta[, gr$trait[a]]), 0)
      muc <- vapply(seq_len(mc), function(a) sum(xc[, a] * beta[, gr$traitc[a]]), 0)
      mcond <- muo + drop(B %*% (gr$yc[, i] - muc))
      y <- gr$y[, i]
      lo <- vapply(seq_len(mo), function(a) c(-Inf, thr[[gr$trait[a]]])[y[a]], 0)
      hi <- vapply(seq_len(mo), function(a) c(thr[[gr$trait[a]]], Inf)[y[a]], 0)
      sets <- if (pairwise && mo > 1L) combn(mo, 2L, simplify = FALSE) else list(seq_len(mo))
      for (s in sets) {
        P <- ord_ref_rect(lo[s], hi[s], mcond[s], C[s, s, drop = FALSE], abseps, smooth)
        ll <- ll + w * log(P)
        err <- err + w * attr(P, "error") / P
      }
    }
  }
  structure(ll, error = err)
}
ord_cond_ref <- function(d, pairwise = FALSE, smooth = FALSE) function(theta) {
  u <- ord_unpack(theta, d$p, d$T, d$J, d$ncat)
  ord_cond_loglik_R(d$groups, u$beta, u$sigma, u$thr, pairwise = pairwise, smooth = smooth)
}
