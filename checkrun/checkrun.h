/* checkrun: a small test-suite runtime with C-callable functions.
 *
 * A test program creates a suite, adds named test functions and runs the suite. Inside a test,
 * tt_expect compares two typed values with one of 44 operator codes; a failed expectation marks the
 * test and prints where and why, a failed assertion also abandons the rest of the test. Everything
 * goes to standard output, flushed before control goes back to test code or to the caller.
 *
 * This header compiles as C11 and as C++20. C++ callers also get the TT_EXPECT_... and
 * TT_ASSERT_... wrappers (checkrun/checkrun_wrappers.h), which pick the operator group and the value
 * type from the operands' types.
 */
#ifndef CHECKRUN_CHECKRUN_H
#define CHECKRUN_CHECKRUN_H

#include <setjmp.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tt_test tt_test;
typedef struct tt_suite tt_suite;
typedef void (*tt_test_function)(void);

struct tt_test {
  char* name;                /* own copy */
  tt_test_function function; /* the test body */
  int failed;                /* 1 once a check of this test failed; never set back */
  tt_test* next;             /* next test in the order of adding */
};

struct tt_suite {
  char* name;       /* own copy */
  tt_test* first;   /* null when the suite has no test */
  tt_test* last;
  tt_test* current; /* the running test; null outside tt_suite_run */
  int count;        /* tests added */
  int failures;     /* failed tests of the last run */
  jmp_buf jump;     /* kept for layout; a failed assertion leaves its test by unwinding */
};

/* Value types: they decide only how a value prints. */
enum {
  TT_TYPE_INT = 0,
  TT_TYPE_UINT = 1,
  TT_TYPE_LLONG = 2,
  TT_TYPE_ULLONG = 3,
  TT_TYPE_DOUBLE = 4,
  TT_TYPE_STRING = 5,
  TT_TYPE_POINTER = 6
};

typedef struct tt_value {
  int type;
  union {
    int i;
    unsigned int u;
    long long ll;
    unsigned long long ull;
    double d;
    const char* str;
    const void* ptr;
  } value;
} tt_value;

/* Operator codes: a group's first code plus a relation. */
enum {
  TT_OP_INT = 0,
  TT_OP_UINT = 6,
  TT_OP_LLONG = 12,
  TT_OP_ULLONG = 18,
  TT_OP_DOUBLE = 24,
  TT_OP_STRING = 30,
  TT_OP_POINTER = 36, /* == and != only */
  TT_OP_TRUE = 38,    /* tt_expect_bool: holds when the value is non-zero */
  TT_OP_FALSE = 39,   /* tt_expect_bool: holds when the value is zero */
  TT_OP_FILE = 40,    /* byte comparison of two named files: == and != only */
  TT_OP_TXTFILE = 42, /* text comparison of two named files: == and != only */
  TT_OP_COUNT = 44,
  /* relations, in each group's order */
  TT_EQ = 0,
  TT_NE = 1,
  TT_LT = 2,
  TT_LE = 3,
  TT_GT = 4,
  TT_GE = 5
};

#if defined(__GNUC__)
#define TT_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define TT_PRINTF_FORMAT(f, a)
#endif

tt_suite* tt_suite_create(const char* name);
void tt_suite_add_test(tt_suite* suite, const char* name, tt_test_function function);
void tt_suite_run(tt_suite* suite);
void tt_suite_destroy(tt_suite* suite);

/* Not noexcept in C++: a failed assertion leaves the test through these. */
void tt_expect(const char* file, int line, const char* aText, int op, const char* bText, int isAssert,
               tt_value a, tt_value b);
void tt_expect_bool(const char* file, int line, const char* text, int op, int value, int isAssert);
void tt_fail(const char* file, int line, const char* format, ...) TT_PRINTF_FORMAT(3, 4);

void tt_output_val(FILE* out, const tt_value* v);
int tt_file_exists(const char* path);

#ifdef __cplusplus
}
#include "checkrun_wrappers.h"
#endif

#endif /* CHECKRUN_CHECKRUN_H */
