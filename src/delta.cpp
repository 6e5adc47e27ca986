// delta.cpp: the delta vector, its computation from a two-level path model,
// and the weighted least-squares fit of a target delta vector.
#include "kinlik.h"
