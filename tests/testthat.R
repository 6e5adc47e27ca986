library(testthat)
library(kinlik)

test_check("kinlik")
