# Dense clusters: 16 pedigrees of 500 persons, components A (additive
# relationship), H (household, blocks of 2 to 6 within a pedigree) and E,
# one trait with an intercept and a covariate.  The fit (kinLists() and
# kinFit(), the shortest of three) of this build of
# kinlik against another build ("today": the library in
# KINLIK_BASELINE_LIB, run in a child process of the same R) and against
# OpenMx (the same model as 16 groups of one row of 500 values each, with
# its own optimiser and numerical derivatives), in one run; also the time of
# one evaluation with the gradient only and with the Hessian, and the kernels
# this build chose (kinlik:::kernel_choice()).
#
#   R_LIBS=<library with kinlik> KINLIK_BASELINE_LIB=<other library> Rscript bench/dense.R [--no-openmx]
suppressMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
nfam <- 16L; size <- 500L
run_openmx <- !"--no-openmx" %in% args && requireNamespace("OpenMx", quietly = TRUE)

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# The data, as plain lists of per-family outcomes, designs and kernels (the
# same code runs in the child process, so it is kept as text).
make_data <- quote({
  relationship <- function(n) {
    A <- matrix(0, n, n)
    nf <- n %/% 5L
    A[seq_len(nf), seq_len(nf)] <- diag(nf)
    for (i in (nf + 1L):n) {
      par <- sample.int(i - 1L, 2L)
      a <- (A[par[1L], seq_len(i - 1L)] + A[par[2L], seq_len(i - 1L)]) / 2
      A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- a
      A[i, i] <- 1 + A[par[1L], par[2L]] / 2
    }
    A
  }
  set.seed(42)
  fams <- lapply(seq_len(nfam), function(f) {
    A <- relationship(size)
    hh <- rep(seq_len(size), sample(2:6, size, replace = TRUE))[seq_len(size)]
    H <- outer(hh, hh, "==") * 1
    V <- 0.4 * A + 0.2 * H + 0.4 * diag(size)
    x <- stats::rnorm(size)
    y <- 1 + 0.5 * x + drop(crossprod(chol(V), stats::rnorm(size)))
    list(y = y, X = cbind(1, x), K = list(A = A, H = H, E = diag(size)))
  })
})
# the shortest of three fits, as the one least disturbed by other work on a
# shared machine
fit_code <- quote({
  t_fit <- Inf
  for (rep in 1:3) t_fit <- min(t_fit, elapsed({
    kd <- kinLists(lapply(fams, `[[`, "y"), lapply(fams, `[[`, "X"), lapply(fams, `[[`, "K"))
    fit <- kinFit(kd)
  }))
})

eval(make_data)
eval(fit_code)
pack <- kinlik:::pack_data(kd)
ev <- kinlik:::make_pack_evaluator(pack)
b <- matrix(fit$beta); s <- lapply(fit$sigma, as.matrix)
t_grad <- min(replicate(3, elapsed(ev$eval(b, s, 1L))))
t_hess <- min(replicate(3, elapsed(ev$eval(b, s, 2L))))

# the other build, in a child process with its library first
base_lib <- Sys.getenv("KINLIK_BASELINE_LIB")
t_base <- NA_real_; ll_base <- NA_real_
if (nzchar(base_lib)) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf("suppressMessages(library(kinlik, lib.loc = %s))", deparse(base_lib)),
               sprintf("nfam <- %dL; size <- %dL", nfam, size),
               "elapsed <- function(expr) { t0 <- proc.time()[['elapsed']]; force(expr); proc.time()[['elapsed']] - t0 }",
               deparse(make_data), deparse(fit_code), "cat(format(c(t_fit, fit$loglik), digits = 17), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(utils::tail(out, 1L)), " +")[[1]])
  t_base <- v[1]; ll_base <- v[2]
}

# OpenMx: one group per pedigree, its 500 values as one row
t_mx <- NA_real_; ll_mx <- NA_real_
if (run_openmx) {
  suppressMessages(library(OpenMx))
  vars <- paste0("v", seq_len(size))
  groups <- lapply(seq_len(nfam), function(f) {
    fm <- fams[[f]]
    dat <- as.data.frame(matrix(fm$y, 1, size, dimnames = list(NULL, vars)))
    mxModel(paste0("fam", f),
            mxMatrix("Full", 1, 1, free = TRUE, values = 0.3, labels = "sA", name = "msA"),
            mxMatrix("Full", 1, 1, free = TRUE, values = 0.3, labels = "sH", name = "msH"),
            mxMatrix("Full", 1, 1, free = TRUE, values = 0.3, labels = "sE", name = "msE"),
            mxMatrix("Full", 1, 1, free = TRUE, values = 0, labels = "b0", name = "mb0"),
            mxMatrix("Full", 1, 1, free = TRUE, values = 0, labels = "b1", name = "mb1"),
            mxMatrix("Symm", size, size, values = fm$K$A, name = "A"),
            mxMatrix("Symm", size, size, values = fm$K$H, name = "H"),
            mxMatrix("Iden", size, size, name = "I"),
            mxMatrix("Full", 1, size, values = fm$X[, 2], name = "x"),
            mxMatrix("Unit", 1, size, name = "U"),
            mxAlgebra(msA %x% A + msH %x% H + msE %x% I, name = "V", dimnames = list(vars, vars)),
            mxAlgebra(mb0 %x% U + mb1 %x% x, name = "M", dimnames = list(NULL, vars)),
            mxData(dat[, vars], type = "raw"),
            mxExpectationNormal(covariance = "V", means = "M", dimnames = vars),
            mxFitFunctionML())
  })
  top <- mxModel("all", groups, mxFitFunctionMultigroup(paste0("fam", seq_len(nfam))))
  t_mx <- elapsed(mx <- suppressMessages(mxRun(top, silent = TRUE)))
  ll_mx <- as.numeric(logLik(mx))
}

r <- data.frame(pedigrees = sprintf("%d x %d", nfam, size), `kinlik fit` = t_fit,
                iterations = fit$iterations, `baseline fit` = t_base,
                `baseline / kinlik` = t_base / t_fit, `OpenMx fit` = t_mx,
                `OpenMx / kinlik` = t_mx / t_fit,
                `logLik diff baseline` = ll_base - fit$loglik,
                `logLik diff OpenMx` = ll_mx - fit$loglik,
                `eval gradient` = t_grad, `eval Hessian` = t_hess, check.names = FALSE)
cat(sprintf("%s; %s; R %s; BLAS %s; kinlik kernels: %s; %d cores\n", format(Sys.time(), "%Y-%m-%d"),
            utils::sessionInfo()$running, getRversion(), extSoftVersion()[["BLAS"]],
            kinlik:::kernel_choice()$kernels, parallel::detectCores()))
print(r, digits = 3, row.names = FALSE)
