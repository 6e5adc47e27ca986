# Simulated twin data with known components, for examples, the demo and tests.

#' Simulate twin pairs under an ACE model
#'
#' Draws MZ and DZ twin pairs whose trait values are
#' \code{intercept + slope * x + a + c + e}: \code{a} additive genetic
#' (correlation 1 within MZ pairs, 1/2 within DZ pairs), \code{c} shared by
#' both twins, \code{e} unique, with variances \code{A}, \code{C} and
#' \code{E}, and a standard normal covariate \code{x}.  Give \code{A},
#' \code{C} and \code{E} as \code{2 x 2} covariance matrices for two traits.
#'
#' @param nMZ,nDZ numbers of MZ and DZ pairs.
#' @param A,C,E the variance components: numbers for one trait, \code{2 x 2}
#'   matrices for two.
#' @param intercept,slope the mean and the effect of \code{x} (one value per
#'   trait).
#' @param seed optional seed for \code{set.seed}.
#' @return A data frame with one row per twin: \code{pair}, \code{twin}
#'   (1 or 2), \code{zygosity} (\code{"MZ"} or \code{"DZ"}), \code{x}, and
#'   \code{y} (one trait) or \code{y1}, \code{y2} (two traits).
#' @examples
#' tw <- simTwins(nMZ = 3, nDZ = 2, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw
#' @export
simTwins <- function(nMZ, nDZ, A, C, E, intercept = 0, slope = 0, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  A <- as.matrix(A); C <- as.matrix(C); E <- as.matrix(E)
  m <- nrow(A)
  if (!m %in% 1:2 || any(vapply(list(A, C, E), function(M) any(dim(M) != m), logical(1))))
    stop("'A', 'C' and 'E' must all be numbers or all 2 x 2 matrices", call. = FALSE)
  root <- function(M) {
    e <- eigen((M + t(M)) / 2, symmetric = TRUE)
    if (any(e$values < -1e-12)) stop("the components must be positive semi-definite",
                                     call. = FALSE)
    t(e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors)))
  }
  draw <- function(n, M) matrix(stats::rnorm(n * m), n, m) %*% root(M)
  np <- nMZ + nDZ
  zyg <- rep(c("MZ", "DZ"), c(nMZ, nDZ))
  mz <- zyg == "MZ"
  # additive genetic values: MZ twins share theirs, DZ twins share half
  a_common <- draw(np, A)
  a1 <- a_common
  a2 <- a_common
  if (nDZ > 0) {
    half <- draw(nDZ, A / 2)
    a1[!mz, ] <- a_common[!mz, , drop = FALSE] * sqrt(0.5) + half
    a2[!mz, ] <- a_common[!mz, , drop = FALSE] * sqrt(0.5) + draw(nDZ, A / 2)
  }
  cc <- draw(np, C)
  x <- matrix(stats::rnorm(2 * np), np, 2)
  intercept <- rep_len(intercept, m); slope <- rep_len(slope, m)
  y1 <- sweep(outer(x[, 1], slope), 2, intercept, `+`) + a1 + cc + draw(np, E)
  y2 <- sweep(outer(x[, 2], slope), 2, intercept, `+`) + a2 + cc + draw(np, E)
  ord <- as.vector(rbind(seq_len(np), np + seq_len(np)))
  Y <- rbind(y1, y2)[ord, , drop = FALSE]
  out <- data.frame(pair = rep(seq_len(np), each = 2L), twin = rep(1:2, np),
                    zygosity = rep(zyg, each = 2L), x = c(x[, 1], x[, 2])[ord])
  if (m == 1L) out$y <- Y[, 1L] else { out$y1 <- Y[, 1L]; out$y2 <- Y[, 2L] }
  out
}
