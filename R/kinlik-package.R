# Package-level documentation and the load hook.
#
# The compiled entry points are found by symbol name through useDynLib(kinlik);
# importing from Rcpp makes R load Rcpp's shared library, whose registered
# routines the compiled code looks up on first use, before ours.

#' kinlik: variance-component likelihoods for family and twin data
#'
#' @keywords internal
"_PACKAGE"
