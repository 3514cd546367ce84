// Registers N test cases (argument, default 100000) with one passing integer check each and runs
// them on checkrun.
#include <cstdlib>
#include <string>

#include "checkrun/checkrun.h"

namespace {

int value = 1;

void trivial_case() { TT_EXPECT_EQ(value, 1); }

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  tt_suite* suite = tt_suite_create("bench");
  for (long i = 0; i < count; ++i) tt_suite_add_test(suite, ("case_" + std::to_string(i)).c_str(), trivial_case);
  tt_suite_run(suite);
  const int failures = suite->failures;
  tt_suite_destroy(suite);
  return failures > 0 ? 1 : 0;
}
