// interval.cpp: the interval table of an ascending vector of values.
#include "kinlik.h"
