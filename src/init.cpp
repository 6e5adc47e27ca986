// init.cpp: registration of the entry points with R.
//
// R calls R_init_kinlik when it loads the library.  Registering every .Call
// routine with its number of arguments lets R check the count of a call
// before it reaches the C++ code: a routine called with too few arguments
// would otherwise read SEXPs that were never passed and crash.  With the
// registration R answers such a call with its own "Incorrect number of
// arguments" error.
//
// Dynamic symbol lookup stays on, and the routines keep their plain C names,
// so .Call("computeLL", ..., PACKAGE = "kinlik"), is.loaded() and
// getNativeSymbolInfo() find them by name exactly as before; a registered
// name is found first, and with it comes the count check.
#include "kinlik.h"

#include <R_ext/Rdynload.h>

// Internal routines with C linkage are declared here.
extern "C" SEXP kl_packed_eval(SEXP, SEXP, SEXP, SEXP, SEXP);  // src/packed.cpp
extern "C" SEXP kl_ordinal_eval(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);  // src/ordinal.cpp
extern "C" SEXP kl_ordinal_logp(SEXP, SEXP, SEXP, SEXP);                    // src/ordinal.cpp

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
    {"kl_ordinal_eval", reinterpret_cast<DL_FUNC>(&kl_ordinal_eval), 7},
    {"kl_ordinal_logp", reinterpret_cast<DL_FUNC>(&kl_ordinal_logp), 4},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_kinlik(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
