// Runs a list of named test functions as one checkrun suite; returns how many of them failed.
#pragma once

#include <utility>
#include <vector>

#include "checkrun/checkrun.h"

inline int run_suite(const char* name, const std::vector<std::pair<const char*, tt_test_function>>& tests) {
  tt_suite* suite = tt_suite_create(name);
  for (const auto& [testName, function] : tests) tt_suite_add_test(suite, testName, function);
  tt_suite_run(suite);
  const int failures = suite->failures;
  tt_suite_destroy(suite);
  return failures;
}
