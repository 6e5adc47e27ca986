# Simulated twin data with known components, for examples, the demo and tests.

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
