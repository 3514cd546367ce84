/*
 * Runs a two-test checkrun suite from plain C and exits 0 only when the suite counts exactly one
 * failure; the count is read before the suite is destroyed.
 */
#include <string.h>
#include "checkrun/checkrun.h"
static tt_value I(int x) { tt_value v; memset(&v, 0, sizeof v); v.type = 0; memcpy(&v.value, &x, sizeof x); return v; }
static void sums(void) { tt_expect("prog.c", 4, "1 + 1", 0, "3", 0, I(1 + 1), I(3)); }
static void truth(void) { tt_expect_bool("prog.c", 5, "0", 39, 0, 1); }
int main(void) {
  tt_suite *s = tt_suite_create("demo");
  tt_suite_add_test(s, "sums", sums);
  tt_suite_add_test(s, "truth", truth);
  tt_suite_run(s);
  int failed = s->failures;
  tt_suite_destroy(s);
  return failed == 1 ? 0 : 1;
}
