// init.cpp: registration of the entry points with R.
//
// R calls R_init_kinlik when it loads the library.  Registering every .Call
// routine with its number of arguments lets R check the count of a call
// before it reaches the C++ code: a routine called with too few arguments
// would otherwise read SEXPs that were never passed and crash.  With the
// registration R answers such a call with its own "Incorrect number of
// arguments" error.
//
// Registered routines are found by their names without any lookup in the
// library's symbol table: .Call("computeLL", ..., PACKAGE = "kinlik"),
// is.loaded() and getNativeSymbolInfo() find them as before.  Dynamic symbol
// lookup is switched off, so that nothing else can be reached by name:
// .C("computeLL"), .External("computeLL") or .Call("R_init_kinlik") would
// run a function with arguments it does not take, and are R's own "not
// available" errors instead.  The library is also built with hidden symbols
// (Makevars), so that R_init_kinlik is the only symbol it exports.
#include "kinlik.h"

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

// Internal routines with C linkage are declared here.
extern "C" SEXP kl_packed_eval(SEXP, SEXP, SEXP, SEXP, SEXP);  // src/packed.cpp
extern "C" SEXP kl_group_stats(SEXP);                          // src/stats.cpp
extern "C" SEXP kl_threads(SEXP);                              // src/threads.cpp
extern "C" SEXP kl_ordinal_eval(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);  // src/ordinal.cpp
extern "C" SEXP kl_ordinal_logp(SEXP, SEXP, SEXP, SEXP);                    // src/ordinal.cpp
extern "C" SEXP kl_band_reduce(SEXP, SEXP);                      // src/band_reduce.cpp
extern "C" SEXP kl_band_apply(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_eigen_full(SEXP);
extern "C" SEXP kl_same_values(SEXP, SEXP);
extern "C" SEXP kl_band_eval(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);  // src/band_eval.cpp
extern "C" SEXP kl_band_vinv(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_band_root(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_kernels(SEXP);                                // src/kernel_choice.cpp
extern "C" SEXP kl_chol_ok(SEXP, SEXP);                          // src/psd.cpp
extern "C" SEXP kl_trait_check(SEXP, SEXP, SEXP);                // src/rowpass.cpp
extern "C" SEXP kl_pack_small(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_pack_extent(SEXP, SEXP, SEXP);
extern "C" SEXP kl_pack_spread(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_centre_y(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_sorted_runs(SEXP);
extern "C" SEXP kl_twin_zygosity(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_group_pairs(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kl_group_split(SEXP, SEXP, SEXP);
extern "C" SEXP kl_group_codes(SEXP, SEXP, SEXP);
extern "C" SEXP kl_group_map(SEXP, SEXP, SEXP, SEXP, SEXP);        // src/groupmap.cpp

namespace {

const R_CallMethodDef call_routines[] = {
    {"computeLL", reinterpret_cast<DL_FUNC>(&computeLL), 9},
    {"computeDeriv", reinterpret_cast<DL_FUNC>(&computeDeriv), 9},
    {"getDelta", reinterpret_cast<DL_FUNC>(&getDelta), 2},
    {"computeDelta", reinterpret_cast<DL_FUNC>(&computeDelta), 6},
    {"computeThetaV", reinterpret_cast<DL_FUNC>(&computeThetaV), 8},
    {"computeQstar", reinterpret_cast<DL_FUNC>(&computeQstar), 8},
    {"computeInterval", reinterpret_cast<DL_FUNC>(&computeInterval), 3},
    // Internal routines of the package's R code, each with its argument
    // count and declared with C linkage above this table.
    {"kl_packed_eval", reinterpret_cast<DL_FUNC>(&kl_packed_eval), 5},
    {"kl_group_stats", reinterpret_cast<DL_FUNC>(&kl_group_stats), 1},
    {"kl_threads", reinterpret_cast<DL_FUNC>(&kl_threads), 1},
    {"kl_ordinal_eval", reinterpret_cast<DL_FUNC>(&kl_ordinal_eval), 7},
    {"kl_ordinal_logp", reinterpret_cast<DL_FUNC>(&kl_ordinal_logp), 4},
    {"kl_band_reduce", reinterpret_cast<DL_FUNC>(&kl_band_reduce), 2},
    {"kl_band_apply", reinterpret_cast<DL_FUNC>(&kl_band_apply), 5},
    {"kl_eigen_full", reinterpret_cast<DL_FUNC>(&kl_eigen_full), 1},
    {"kl_same_values", reinterpret_cast<DL_FUNC>(&kl_same_values), 2},
    {"kl_band_eval", reinterpret_cast<DL_FUNC>(&kl_band_eval), 6},
    {"kl_band_vinv", reinterpret_cast<DL_FUNC>(&kl_band_vinv), 4},
    {"kl_band_root", reinterpret_cast<DL_FUNC>(&kl_band_root), 4},
    {"kl_kernels", reinterpret_cast<DL_FUNC>(&kl_kernels), 1},
    {"kl_chol_ok", reinterpret_cast<DL_FUNC>(&kl_chol_ok), 2},
    {"kl_trait_check", reinterpret_cast<DL_FUNC>(&kl_trait_check), 3},
    {"kl_pack_small", reinterpret_cast<DL_FUNC>(&kl_pack_small), 6},
    {"kl_pack_extent", reinterpret_cast<DL_FUNC>(&kl_pack_extent), 3},
    {"kl_pack_spread", reinterpret_cast<DL_FUNC>(&kl_pack_spread), 6},
    {"kl_centre_y", reinterpret_cast<DL_FUNC>(&kl_centre_y), 4},
    {"kl_sorted_runs", reinterpret_cast<DL_FUNC>(&kl_sorted_runs), 1},
    {"kl_twin_zygosity", reinterpret_cast<DL_FUNC>(&kl_twin_zygosity), 5},
    {"kl_group_pairs", reinterpret_cast<DL_FUNC>(&kl_group_pairs), 4},
    {"kl_group_split", reinterpret_cast<DL_FUNC>(&kl_group_split), 3},
    {"kl_group_codes", reinterpret_cast<DL_FUNC>(&kl_group_codes), 3},
    {"kl_group_map", reinterpret_cast<DL_FUNC>(&kl_group_map), 5},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" attribute_visible void R_init_kinlik(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
