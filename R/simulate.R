# Simulation: simTwins() draws twin data with known components (for
# examples, the demo and tests), and simulate() of a fit draws trait values
# from the fitted model for the design, clusters and missing values of its
# data.

#' Simulate twin pairs under an ACE (or ADE, ACDE) model
#'
#' Draws MZ and DZ twin pairs whose trait values are
#' \code{intercept + slope * x + a + c + d + e}: \code{a} additive genetic
#' (correlation 1 within MZ pairs, 1/2 within DZ pairs), \code{c} shared by
#' both twins, \code{d} dominance (correlation 1 within MZ pairs, 1/4 within
#' DZ pairs), \code{e} unique, with variances \code{A}, \code{C}, \code{D}
#' and \code{E}, and a standard normal covariate \code{x}.  For \code{T}
#' traits give the components as \code{T x T} covariance matrices.
#'
#' With \code{seed}, the draws are made from that seed and the random state
#' of the session (\code{.Random.seed}) is left as it was.
#'
#' @param nMZ,nDZ numbers of MZ and DZ pairs (whole numbers, zero or more).
#' @param A,C,E the variance components: numbers for one trait, \code{T x T}
#'   covariance matrices for \code{T} traits.
#' @param intercept,slope the mean and the effect of \code{x} (one value per
#'   trait).
#' @param seed optional seed for \code{set.seed}.
#' @param D optional dominance variance (number or \code{T x T} matrix).
#' @return A data frame with one row per twin: \code{pair}, \code{twin}
#'   (1 or 2), \code{zygosity} (\code{"MZ"} or \code{"DZ"}), \code{x}, and
#'   \code{y} (one trait) or \code{y1}, ..., \code{yT}.
#' @examples
#' tw <- simTwins(nMZ = 3, nDZ = 2, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw
#' ade <- simTwins(nMZ = 3, nDZ = 2, A = 0.4, C = 0, D = 0.2, E = 0.4, seed = 1)
#' @export
simTwins <- function(nMZ, nDZ, A, C, E, intercept = 0, slope = 0, seed = NULL, D = NULL) {
  count <- function(v, name) {
    if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) || v < 0 || v != round(v))
      stop(sprintf("'%s' must be one whole number >= 0 (a number of pairs), not %s", name,
                   if (is.character(v)) sprintf("the string %s", sQuote(v[1L], FALSE)) else
                     if (length(v) != 1L) sprintf("a vector of length %d", length(v)) else
                       format(v)), call. = FALSE)
    as.integer(v)
  }
  nMZ <- count(nMZ, "nMZ"); nDZ <- count(nDZ, "nDZ")
  if (nMZ + nDZ == 0L) stop("'nMZ' and 'nDZ' are both 0: no pairs to simulate", call. = FALSE)
  if (!is.null(seed)) {
    if (!is.numeric(seed) || length(seed) != 1L || is.na(seed))
      stop("'seed' must be one number", call. = FALSE)
    restore_random_state <- save_random_state()
    on.exit(restore_random_state(), add = TRUE)
    set.seed(seed)
  }
  comp <- list(A = A, C = C, E = E)
  if (!is.null(D)) comp$D <- D
  comp <- lapply(names(comp), function(nm) {
    M <- comp[[nm]]
    if (!is.numeric(M) || anyNA(M) || any(!is.finite(M)))
      stop(sprintf("'%s' must be a finite number or covariance matrix", nm), call. = FALSE)
    as.matrix(M)
  })
  names(comp) <- c("A", "C", "E", if (!is.null(D)) "D")
  m <- nrow(comp$A)
  if (any(vapply(comp, function(M) nrow(M) != m || ncol(M) != m, logical(1))))
    stop(sprintf("the components must all be numbers or all %d x %d matrices", m, m),
         call. = FALSE)
  root <- function(M, nm) {
    if (max(abs(M - t(M))) > 1e-12 * max(1, abs(M)))
      stop(sprintf("'%s' must be symmetric", nm), call. = FALSE)
    e <- eigen((M + t(M)) / 2, symmetric = TRUE)
    if (any(e$values < -1e-12 * max(1, abs(e$values))))
      stop(sprintf("the components must be positive semi-definite ('%s' has eigenvalue %.3g)",
                   nm, min(e$values)), call. = FALSE)
    t(e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors)))
  }
  R <- Map(root, comp, names(comp))
  draw <- function(n, nm, f = 1)
    matrix(stats::rnorm(n * m), n, m) %*% (if (f == 1) R[[nm]] else root(f * comp[[nm]], nm))
  np <- nMZ + nDZ
  zyg <- rep(c("MZ", "DZ"), c(nMZ, nDZ))
  mz <- zyg == "MZ"
  # additive genetic values: MZ twins share theirs, DZ twins half (the sum of
  # sqrt(1/2) of a shared draw and an own draw of half the variance)
  a_common <- draw(np, "A")
  a1 <- a_common
  a2 <- a_common
  if (nDZ > 0) {
    half <- draw(nDZ, "A", 0.5)
    a1[!mz, ] <- a_common[!mz, , drop = FALSE] * sqrt(0.5) + half
    a2[!mz, ] <- a_common[!mz, , drop = FALSE] * sqrt(0.5) + draw(nDZ, "A", 0.5)
  }
  cc <- draw(np, "C")
  x <- matrix(stats::rnorm(2 * np), np, 2)
  intercept <- rep_len(intercept, m); slope <- rep_len(slope, m)
  y1 <- sweep(outer(x[, 1], slope), 2, intercept, `+`) + a1 + cc + draw(np, "E")
  y2 <- sweep(outer(x[, 2], slope), 2, intercept, `+`) + a2 + cc + draw(np, "E")
  if (!is.null(D)) {
    # dominance deviations: shared by MZ twins, correlation 1/4 in DZ pairs
    d_common <- draw(np, "D")
    d1 <- d_common; d2 <- d_common
    if (nDZ > 0) {
      d1[!mz, ] <- d_common[!mz, , drop = FALSE] * 0.5 + draw(nDZ, "D", 0.75)
      d2[!mz, ] <- d_common[!mz, , drop = FALSE] * 0.5 + draw(nDZ, "D", 0.75)
    }
    y1 <- y1 + d1; y2 <- y2 + d2
  }
  ord <- as.vector(rbind(seq_len(np), np + seq_len(np)))
  Y <- rbind(y1, y2)[ord, , drop = FALSE]
  out <- data.frame(pair = rep(seq_len(np), each = 2L), twin = rep(1:2, np),
                    zygosity = rep(zyg, each = 2L), x = c(x[, 1], x[, 2])[ord])
  if (m == 1L) out$y <- Y[, 1L] else for (t in seq_len(m)) out[[paste0("y", t)]] <- Y[, t]
  out
}

# Saves the session's random-number state, or its absence; the function
# returned puts it back, for on.exit(), so that drawing with a seed of our
# own leaves the user's stream where it was.
save_random_state <- function() {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  function() {
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE))
      rm(".Random.seed", envir = genv)
  }
}

#' Simulate trait values from a fitted variance-component model
#'
#' Draws new trait values from the fitted model, normal with mean
#' \code{X beta} and covariance \code{sum_j Sigma_j K_j} within each cluster,
#' for the design, clusters and pattern of observed values of the fitting
#' data, as needed for a parametric bootstrap: a value that is missing in
#' the data is missing in every draw.
#'
#' As \code{stats::simulate}: with \code{seed = NULL} the draws use the
#' session's random-number stream and advance it, so that each call gives
#' new draws (a parametric bootstrap can call it once per replicate); with a
#' \code{seed} the draws are reproducible and the session's stream is left
#' as it was (restored on exit, and removed again when there was none).
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param nsim the number of draws.
#' @param seed optional seed for \code{set.seed} (the draws are then
#'   reproducible).
#' @param ... unused.
#' @return A data frame with one column per draw, \code{sim_1}, ...,
#'   \code{sim_nsim}, and the rows of the fitted values
#'   (\code{\link{fitted.kinFit}}: the observations, in the order of the
#'   data and named by its row names; padded to all rows under
#'   \code{na.exclude}); for several traits each
#'   column is a matrix with one column per trait, as \code{simulate()} gives
#'   for a multivariate \code{lm}.  Attribute \code{"seed"} as for
#'   \code{simulate.lm}.
#' @examples
#' tw <- simTwins(nMZ = 50, nDZ = 50, A = 0.5, C = 0.2, E = 0.3, seed = 3)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' s <- simulate(fit, nsim = 3, seed = 1)
#' head(s)
#' # a parametric bootstrap draw refitted
#' tw$y <- s$sim_1
#' coef(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity"))
#' @importFrom stats simulate
#' @export
simulate.kinFit <- function(object, nsim = 1, seed = NULL, ...) {
  check_fit(object)
  if (!is.numeric(nsim) || length(nsim) != 1L || is.na(nsim) || nsim < 1 || nsim != round(nsim))
    stop("'nsim' must be a positive whole number", call. = FALSE)
  nsim <- as.integer(nsim)
  genv <- globalenv()
  # as stats::simulate(): without a seed the draws use and advance the
  # session's stream (each call a new draw); with one, the stream is put
  # back as it was afterwards
  if (is.null(seed)) {
    if (!exists(".Random.seed", envir = genv, inherits = FALSE)) stats::runif(1L)
    rng <- get(".Random.seed", envir = genv, inherits = FALSE)
  } else {
    if (!is.numeric(seed) || length(seed) != 1L || is.na(seed))
      stop("'seed' must be one number or NULL", call. = FALSE)
    restore_random_state <- save_random_state()
    on.exit(restore_random_state(), add = TRUE)
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
  }
  mod <- fit_model(object)
  Ysim <- simulate_rows(mod, nsim)
  cols <- lapply(seq_len(nsim), function(s) to_data_order(mod, Ysim[, , s]))
  names(cols) <- paste0("sim_", seq_len(nsim))
  rn <- if (is.null(dim(cols[[1L]]))) names(cols[[1L]]) else rownames(cols[[1L]])
  # built directly: as.data.frame() would check the row names of every column
  cols <- lapply(cols, function(v) { if (is.null(dim(v))) names(v) <- NULL else rownames(v) <- NULL; v })
  nr <- NROW(cols[[1L]])
  out <- structure(cols, names = names(cols), class = "data.frame",
                   row.names = if (is.null(rn) || anyDuplicated(rn)) .set_row_names(nr) else rn)
  attr(out, "seed") <- rng
  out
}

# n x T x nsim draws: per group, mean plus L Z with V = L L', for all
# clusters and draws of the group in one product.  NA where no value is
# observed.
simulate_rows <- function(mod, nsim) {
  kd <- mod$kd; Sigma <- mod$Sigma
  n <- nrow(kd$X)
  out <- array(NA_real_, c(n, mod$T, nsim))
  for (g in mod$pack$groups) {
    if (is_band_group(g)) {
      rows <- mod$kd$start[g$cluster[1L]] + g$band$person - 1L
      out[rows, , ] <- simulate_band(g, Sigma, mod$M[rows, , drop = FALSE], nsim)
      next
    }
    if (!is.null(g$rotation)) {
      # V_oo = Q diag(d) Q' over the observed persons of one trait
      k <- g$cluster[1L]; pe <- g$rotation$person; t0 <- g$trait[1L]
      rows <- kd$start[k] + pe - 1L
      d <- rotated_var(g, Sigma)
      m <- length(pe)
      Z <- matrix(stats::rnorm(m * nsim), m, nsim)
      out[rows, t0, ] <- g$rotation$vectors %*% (sqrt(pmax(d, 0)) * Z) + mod$M[rows, t0]
      next
    }
    cl <- g$cluster; m <- length(g$trait); cc <- length(cl); tr <- g$trait
    obs_rows <- as.vector(outer(g$person - 1L, kd$start[cl], "+"))
    mu <- mod$M[cbind(obs_rows, rep(tr, cc))]
    V <- group_cov(g, Sigma)
    Z <- matrix(stats::rnorm(m * cc * nsim), m, cc * nsim)
    if (length(dim(V)) == 3L) {
      # a V per cluster (kernels per cluster): column i + cc (s - 1) is draw s of cluster i
      L <- chol_each(V)
      ci <- rep(seq_len(cc), nsim)
      Ys <- matrix(0, m, cc * nsim)
      for (a in seq_len(m)) for (b in seq_len(a))
        Ys[a, ] <- Ys[a, ] + L[a, b, ci] * Z[b, ]
      Ys <- Ys + mu
    } else Ys <- t(sqrt_psd(V)) %*% Z + mu      # mu recycles over the draws
    out[cbind(rep(obs_rows, nsim), rep(tr, cc * nsim), rep(seq_len(nsim), each = m * cc))] <-
      as.vector(Ys)
  }
  out
}

# A square root R with R'R = V for a positive semi-definite V: the Cholesky
# factor, or from the eigen-decomposition where V is singular (a component
# estimated at a bound can make it so).
sqrt_psd <- function(V) {
  R <- tryCatch(chol(V), error = function(e) NULL)
  if (!is.null(R)) return(R)
  e <- eigen(V, symmetric = TRUE)
  sqrt(pmax(e$values, 0)) * t(e$vectors)
}
