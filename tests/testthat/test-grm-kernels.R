# The level-3 kernels behind large dense clusters: the BLAS, Eigen's for the
# baseline instruction set and Eigen's for AVX2 give the same likelihood and
# derivatives of a pedigree, and the same band reduction.

test_that("the kernel sources agree on a pedigree's derivatives and on the band reduction", {
  keep <- kinlik:::kernel_choice()$kernels
  on.exit(kinlik:::kernel_choice(if (keep == "blas") "blas" else "eigen"))
  # one pedigree of 200 (above the block size of 64) and one of 90, A + C + E
  fam <- lapply(c(200, 90), sim_relationship)
  set.seed(3)
  groups <- lapply(seq_along(fam), function(k) {
    n <- nrow(fam[[k]])
    list(y = matrix(rnorm(n), n), x = rbind(1, rnorm(n)), trait = rep(1L, n),
         kern = list(fam[[k]], matrix(1, n, n), diag(n)), cluster = k)
  })
  beta <- matrix(c(0.1, 0.2)); sigma <- list(matrix(0.5), matrix(0.2), matrix(0.4))
  G <- unname(sim_grm(150, 100, seed = 4))
  out <- list()
  for (k in c("blas", "eigen-base", "eigen")) {
    kinlik:::kernel_choice(k)
    r <- kinlik:::packed_eval(groups, beta, sigma, 3L, 2L)
    b <- .Call("kl_band_reduce", G, 16L, PACKAGE = "kinlik")
    out[[k]] <- list(r = r, values = b$values, chol = .Call("kl_chol_ok", G, 1e-8, PACKAGE = "kinlik"))
  }
  ref <- packed_eval_R(groups, beta, sigma, 3L, 2L)
  for (k in names(out)) {
    # blocked factorisations in another order of the same sums: round-off of
    # order 1e-14 relative, far inside 1e-10
    expect_equal(out[[k]]$r$loglik, ref$loglik, tolerance = 1e-10, info = k)
    expect_equal(out[[k]]$r$gradient, ref$gradient, tolerance = 1e-10, info = k)
    expect_equal(out[[k]]$r$hessian, ref$hessian, tolerance = 1e-10, info = k)
    expect_equal(out[[k]]$r$scores, ref$scores, tolerance = 1e-10, info = k)
    expect_equal(out[[k]]$values, out$blas$values, tolerance = 1e-12, info = k)
    expect_true(out[[k]]$chol, info = k)
  }
  expect_match(kinlik:::kernel_choice("measure")$kernels, "^(blas|eigen|eigen-avx2)$")
})
