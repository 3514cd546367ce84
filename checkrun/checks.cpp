// Checks: the operator table, comparing two values, truth checks and free failure messages.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checkrun/checkrun.h"
#include "checkrun/internal.h"

namespace {

const char* const __tt_op_strings[TT_OP_COUNT] = {
    "==", "!=", "<", "<=", ">", ">=",  // int
    "==", "!=", "<", "<=", ">", ">=",  // unsigned int
    "==", "!=", "<", "<=", ">", ">=",  // long long
    "==", "!=", "<", "<=", ">", ">=",  // unsigned long long
    "==", "!=", "<", "<=", ">", ">=",  // double
    "==", "!=", "<", "<=", ">", ">=",  // string
    "==", "!=",                        // pointer
    "",   "!",                         // truth
    "==file", "!=file",                // files as bytes
    "==txtfile", "!=txtfile",          // files as text
};

const char* op_text(int op) { return op >= 0 && op < TT_OP_COUNT ? __tt_op_strings[op] : "???"; }

template <class T>
bool relate(int relation, T a, T b) {
  switch (relation) {
    case TT_EQ: return a == b;
    case TT_NE: return a != b;
    case TT_LT: return a < b;
    case TT_LE: return a <= b;
    case TT_GT: return a > b;
    case TT_GE: return a >= b;
  }
  return false;
}

bool relate_doubles(int relation, double a, double b) {
  // "!=" tolerates rounding noise; the other five are exact.
  if (relation == TT_NE) return a - b < -0.0001 || a - b > 0.0001;
  return relate(relation, a, b);
}

// A null string equals only another null string and has no order.
bool relate_strings(int relation, const char* a, const char* b) {
  if (!a || !b) {
    if (relation == TT_EQ) return !a && !b;
    if (relation == TT_NE) return !a != !b;
    return false;
  }
  return relate(relation, std::strcmp(a, b), 0);
}

bool holds(int op, const tt_value& a, const tt_value& b) {
  if (op < 0 || op >= TT_OP_COUNT) return false;
  if (op < TT_OP_POINTER) {
    const int relation = op % 6;
    switch (op / 6) {
      case 0: return relate(relation, a.value.i, b.value.i);
      case 1: return relate(relation, a.value.u, b.value.u);
      case 2: return relate(relation, a.value.ll, b.value.ll);
      case 3: return relate(relation, a.value.ull, b.value.ull);
      case 4: return relate_doubles(relation, a.value.d, b.value.d);
      default: return relate_strings(relation, a.value.str, b.value.str);
    }
  }
  switch (op) {
    case TT_OP_POINTER + TT_EQ: return a.value.ptr == b.value.ptr;
    case TT_OP_POINTER + TT_NE: return a.value.ptr != b.value.ptr;
    case TT_OP_FILE + TT_EQ: return checkrun::detail::files_equal(a.value.str, b.value.str, false);
    case TT_OP_FILE + TT_NE: return !checkrun::detail::files_equal(a.value.str, b.value.str, false);
    case TT_OP_TXTFILE + TT_EQ: return checkrun::detail::files_equal(a.value.str, b.value.str, true);
    case TT_OP_TXTFILE + TT_NE: return !checkrun::detail::files_equal(a.value.str, b.value.str, true);
  }
  return false;  // the truth codes belong to tt_expect_bool
}

const char* kind(int isAssert) { return isAssert ? "assert" : "expect"; }

// Marks the test, then leaves it when an assertion failed: by unwinding on the run's thread, by
// ending the process outside a run; on another thread an assertion acts as an expectation.
checkrun::detail::CheckContext mark_failure() {
  using checkrun::detail::CheckContext;
  const CheckContext context = checkrun::detail::check_context();
  if (context == CheckContext::NoRun)
    checkrun::detail::note_failure_outside_run();
  else
    checkrun::detail::mark_running_test_failed();
  return context;
}

void leave_if_assert(checkrun::detail::CheckContext context, int isAssert) {
  using checkrun::detail::CheckContext;
  if (!isAssert) return;
  if (context == CheckContext::RunThread) throw checkrun::detail::TestAbandoned{};
  if (context == CheckContext::NoRun) std::exit(1);
}

}  // namespace

namespace checkrun::detail {

void report_check(bool passed, const char* file, int line, const char* aText, int op, const char* bText,
                  int isAssert, const tt_value& a, const tt_value& b) {
  if (passed) return;
  const CheckContext context = mark_failure();
  // The stream lock keeps the line whole when several threads fail at once.
  FILE* out = stdout;
  ::flockfile(out);
  std::fprintf(out, "%s:%d: failed %s: %s [", or_null(file), line, kind(isAssert), or_null(aText));
  tt_output_val(out, &a);
  std::fprintf(out, "] %s %s [", op_text(op), or_null(bText));
  tt_output_val(out, &b);
  std::fputs("]\n", out);
  std::fflush(out);
  ::funlockfile(out);
  leave_if_assert(context, isAssert);
}

}  // namespace checkrun::detail

extern "C" {

void tt_expect(const char* file, int line, const char* aText, int op, const char* bText, int isAssert,
               tt_value a, tt_value b) {
  checkrun::detail::report_check(holds(op, a, b), file, line, aText, op, bText, isAssert, a, b);
}

void tt_expect_bool(const char* file, int line, const char* text, int op, int value, int isAssert) {
  const bool passed = (op == TT_OP_TRUE && value != 0) || (op == TT_OP_FALSE && value == 0);
  if (passed) return;
  const checkrun::detail::CheckContext context = mark_failure();
  std::fprintf(stdout, "%s:%d: failed %s: %s(%s)\n", checkrun::detail::or_null(file), line, kind(isAssert),
               op_text(op), checkrun::detail::or_null(text));
  std::fflush(stdout);
  leave_if_assert(context, isAssert);
}

void tt_fail(const char* file, int line, const char* format, ...) {
  // Inside a run the message fails the running test; outside one it is only printed.
  checkrun::detail::mark_running_test_failed();
  FILE* out = stdout;
  ::flockfile(out);
  std::fprintf(out, "%s:%d: failed: ", checkrun::detail::or_null(file), line);
  va_list args;
  va_start(args, format);
  std::vfprintf(out, checkrun::detail::or_null(format), args);
  va_end(args);
  std::fputc('\n', out);
  std::fflush(out);
  ::funlockfile(out);
}

}  // extern "C"
