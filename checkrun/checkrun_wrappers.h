// C++ wrappers around tt_expect and tt_expect_bool (included by checkrun.h in C++).
//
//   TT_EXPECT_EQ/NE/LT/LE/GT/GE(a, b)     TT_ASSERT_EQ/NE/LT/LE/GT/GE(a, b)
//   TT_EXPECT_STREQ/STRNE(a, b)           TT_ASSERT_STREQ/STRNE(a, b)
//   TT_EXPECT_TRUE/FALSE(x)               TT_ASSERT_TRUE/FALSE(x)
//   TT_EXPECT_FILE_EQ/NE(a, b)            TT_ASSERT_FILE_EQ/NE(a, b)         (byte for byte)
//   TT_EXPECT_TXTFILE_EQ/NE(a, b)         TT_ASSERT_TXTFILE_EQ/NE(a, b)      (as text)
//   TT_FAIL(format, ...)
//
// Each operand is evaluated once. The operator group and the value type follow from the operands'
// types so that no value is truncated or reinterpreted: signed integers up to int size use the int
// group, wider ones the long long group, unsigned ones likewise; floating values use double;
// const char* and std::string compare as strings; other pointers allow == and != only. A mix of
// signed and unsigned integers compares the values as numbers (-1 is less than 0u). Types that
// cannot be compared without losing a value (long double, a 64-bit integer against a floating
// value) do not compile.
#pragma once

#include <climits>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace checkrun {

enum class Relation { eq = TT_EQ, ne = TT_NE, lt = TT_LT, le = TT_LE, gt = TT_GT, ge = TT_GE };

namespace detail {

// Prints the failure of a check whose outcome is already known; tt_expect ends in it as well.
void report_check(bool passed, const char* file, int line, const char* aText, int op, const char* bText,
                  int isAssert, const tt_value& a, const tt_value& b);

enum class Group { Int, UInt, LLong, ULLong, Double, String, Pointer, MixedWide, None };

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
constexpr bool is_string_v = std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
                             std::is_same_v<Bare<T>, std::string> || std::is_same_v<Bare<T>, std::string_view>;

template <class T>
constexpr bool is_pointer_v = std::is_pointer_v<std::decay_t<T>> || std::is_null_pointer_v<Bare<T>>;

// Enumerations compare through their underlying integer type.
template <class T, bool = std::is_enum_v<T>>
struct Integer {
  using type = T;
};
template <class T>
struct Integer<T, true> {
  using type = std::underlying_type_t<T>;
};
template <class T>
using IntegerOf = typename Integer<Bare<T>>::type;

template <class T>
constexpr bool is_integer_v = std::is_integral_v<IntegerOf<T>>;

// Whether every value of integer type T fits into integer type To.
template <class T, class To>
constexpr bool fits_v = std::numeric_limits<T>::min() >= std::numeric_limits<To>::min() &&
                        std::numeric_limits<T>::max() <= std::numeric_limits<To>::max();

template <class A, class B>
constexpr Group integer_group() {
  using X = IntegerOf<A>;
  using Y = IntegerOf<B>;
  constexpr bool sx = std::is_signed_v<X>;
  constexpr bool sy = std::is_signed_v<Y>;
  if constexpr (sx && sy) return fits_v<X, int> && fits_v<Y, int> ? Group::Int : Group::LLong;
  if constexpr (!sx && !sy)
    return fits_v<X, unsigned int> && fits_v<Y, unsigned int> ? Group::UInt : Group::ULLong;
  if constexpr (fits_v<X, int> && fits_v<Y, int>) return Group::Int;
  if constexpr (fits_v<X, long long> && fits_v<Y, long long>) return Group::LLong;
  return Group::MixedWide;  // decided by the values at run time
}

// Floating values are compared as double; an integer joins them only when double holds all its values.
template <class T>
constexpr bool exact_in_double_v = std::is_same_v<Bare<T>, float> || std::is_same_v<Bare<T>, double> ||
                                   (is_integer_v<T> && std::numeric_limits<IntegerOf<T>>::digits <= 53);

template <class A, class B>
constexpr Group group_for() {
  if constexpr (is_string_v<A> && is_string_v<B>) return Group::String;
  if constexpr (is_pointer_v<A> && is_pointer_v<B>) return Group::Pointer;
  if constexpr (std::is_floating_point_v<Bare<A>> || std::is_floating_point_v<Bare<B>>) {
    if constexpr (exact_in_double_v<A> && exact_in_double_v<B>) return Group::Double;
    return Group::None;
  }
  if constexpr (is_integer_v<A> && is_integer_v<B>) return integer_group<A, B>();
  return Group::None;
}

constexpr int first_op(Group g) {
  switch (g) {
    case Group::Int: return TT_OP_INT;
    case Group::UInt: return TT_OP_UINT;
    case Group::LLong: return TT_OP_LLONG;
    case Group::ULLong: return TT_OP_ULLONG;
    case Group::Double: return TT_OP_DOUBLE;
    case Group::String: return TT_OP_STRING;
    case Group::Pointer: return TT_OP_POINTER;
    default: return -1;
  }
}

inline const char* c_string(const char* s) { return s; }
inline const char* c_string(const std::string& s) { return s.c_str(); }

template <Group G, class T>
tt_value make_value(const T& x) {
  tt_value v{};
  if constexpr (G == Group::Int) {
    v.type = TT_TYPE_INT;
    v.value.i = static_cast<int>(x);
  } else if constexpr (G == Group::UInt) {
    v.type = TT_TYPE_UINT;
    v.value.u = static_cast<unsigned int>(x);
  } else if constexpr (G == Group::LLong) {
    v.type = TT_TYPE_LLONG;
    v.value.ll = static_cast<long long>(x);
  } else if constexpr (G == Group::ULLong) {
    v.type = TT_TYPE_ULLONG;
    v.value.ull = static_cast<unsigned long long>(x);
  } else if constexpr (G == Group::Double) {
    v.type = TT_TYPE_DOUBLE;
    v.value.d = static_cast<double>(x);
  } else if constexpr (G == Group::String) {
    v.type = TT_TYPE_STRING;
    v.value.str = c_string(x);
  } else {
    v.type = TT_TYPE_POINTER;
    v.value.ptr = static_cast<const void*>(x);
  }
  return v;
}

template <Relation R, class A, class B>
bool numbers_relate(A a, B b) {
  if constexpr (R == Relation::eq) return std::cmp_equal(a, b);
  if constexpr (R == Relation::ne) return std::cmp_not_equal(a, b);
  if constexpr (R == Relation::lt) return std::cmp_less(a, b);
  if constexpr (R == Relation::le) return std::cmp_less_equal(a, b);
  if constexpr (R == Relation::gt) return std::cmp_greater(a, b);
  return std::cmp_greater_equal(a, b);
}

// A signed value against a 64-bit unsigned one: a group that holds both values when there is one,
// else the outcome is plain (the unsigned value is the larger) and each value prints in its own type.
template <class T>
using Widest = std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>;

template <Relation R, class A, class B>
void check_mixed_wide(const char* file, int line, const char* aText, const char* bText, int isAssert,
                      Widest<A> a, Widest<B> b) {
  const int rel = static_cast<int>(R);
  const bool bothNonNegative = std::cmp_greater_equal(a, 0) && std::cmp_greater_equal(b, 0);
  const bool bothFitLLong = std::cmp_less_equal(a, LLONG_MAX) && std::cmp_less_equal(b, LLONG_MAX);
  if (bothNonNegative) {
    tt_expect(file, line, aText, TT_OP_ULLONG + rel, bText, isAssert, make_value<Group::ULLong>(a),
              make_value<Group::ULLong>(b));
  } else if (bothFitLLong) {
    tt_expect(file, line, aText, TT_OP_LLONG + rel, bText, isAssert, make_value<Group::LLong>(a),
              make_value<Group::LLong>(b));
  } else {
    constexpr Group ga = std::is_signed_v<A> ? Group::LLong : Group::ULLong;
    constexpr Group gb = std::is_signed_v<B> ? Group::LLong : Group::ULLong;
    report_check(numbers_relate<R>(a, b), file, line, aText, TT_OP_LLONG + rel, bText, isAssert,
                 make_value<ga>(a), make_value<gb>(b));
  }
}

template <class T>
decltype(auto) as_operand(const T& x) {
  if constexpr (std::is_same_v<Bare<T>, std::string_view>)
    return std::string(x);  // tt_expect needs a terminated string
  else if constexpr (std::is_enum_v<Bare<T>>)
    return static_cast<IntegerOf<T>>(x);
  else
    return (x);
}

template <Relation R, class A, class B>
void check(const char* file, int line, const char* aText, const char* bText, int isAssert, const A& aIn,
           const B& bIn) {
  constexpr Group g = group_for<A, B>();
  static_assert(g != Group::None, "checkrun: these operands cannot be compared without changing a value");
  static_assert(g != Group::Pointer || R == Relation::eq || R == Relation::ne,
                "checkrun: pointers compare only with == and !=");
  const auto& a = as_operand(aIn);
  const auto& b = as_operand(bIn);
  if constexpr (g == Group::MixedWide)
    check_mixed_wide<R, IntegerOf<A>, IntegerOf<B>>(file, line, aText, bText, isAssert, a, b);
  else
    tt_expect(file, line, aText, first_op(g) + static_cast<int>(R), bText, isAssert, make_value<g>(a),
              make_value<g>(b));
}

// Compares as strings whatever the pointer types (e.g. against nullptr).
template <Relation R, class A, class B>
void check_strings(const char* file, int line, const char* aText, const char* bText, int isAssert, const A& aIn,
                   const B& bIn) {
  const auto& a = as_operand(aIn);
  const auto& b = as_operand(bIn);
  tt_expect(file, line, aText, TT_OP_STRING + static_cast<int>(R), bText, isAssert,
            make_value<Group::String>(static_cast<const char*>(c_string(a))),
            make_value<Group::String>(static_cast<const char*>(c_string(b))));
}

template <class A, class B>
void check_files(const char* file, int line, const char* aText, int op, const char* bText, int isAssert,
                 const A& aIn, const B& bIn) {
  const auto& a = as_operand(aIn);
  const auto& b = as_operand(bIn);
  tt_expect(file, line, aText, op, bText, isAssert, make_value<Group::String>(static_cast<const char*>(c_string(a))),
            make_value<Group::String>(static_cast<const char*>(c_string(b))));
}

}  // namespace detail
}  // namespace checkrun

// The source texts are taken here, before the operands' macros are expanded.
#define TT_CHECK_(rel, isAssert, aText, bText, a, b) \
  ::checkrun::detail::check<::checkrun::Relation::rel>(__FILE__, __LINE__, aText, bText, isAssert, (a), (b))
#define TT_EXPECT_EQ(a, b) TT_CHECK_(eq, 0, #a, #b, a, b)
#define TT_EXPECT_NE(a, b) TT_CHECK_(ne, 0, #a, #b, a, b)
#define TT_EXPECT_LT(a, b) TT_CHECK_(lt, 0, #a, #b, a, b)
#define TT_EXPECT_LE(a, b) TT_CHECK_(le, 0, #a, #b, a, b)
#define TT_EXPECT_GT(a, b) TT_CHECK_(gt, 0, #a, #b, a, b)
#define TT_EXPECT_GE(a, b) TT_CHECK_(ge, 0, #a, #b, a, b)
#define TT_ASSERT_EQ(a, b) TT_CHECK_(eq, 1, #a, #b, a, b)
#define TT_ASSERT_NE(a, b) TT_CHECK_(ne, 1, #a, #b, a, b)
#define TT_ASSERT_LT(a, b) TT_CHECK_(lt, 1, #a, #b, a, b)
#define TT_ASSERT_LE(a, b) TT_CHECK_(le, 1, #a, #b, a, b)
#define TT_ASSERT_GT(a, b) TT_CHECK_(gt, 1, #a, #b, a, b)
#define TT_ASSERT_GE(a, b) TT_CHECK_(ge, 1, #a, #b, a, b)

#define TT_CHECK_STR_(rel, isAssert, aText, bText, a, b) \
  ::checkrun::detail::check_strings<::checkrun::Relation::rel>(__FILE__, __LINE__, aText, bText, isAssert, (a), (b))
#define TT_EXPECT_STREQ(a, b) TT_CHECK_STR_(eq, 0, #a, #b, a, b)
#define TT_EXPECT_STRNE(a, b) TT_CHECK_STR_(ne, 0, #a, #b, a, b)
#define TT_ASSERT_STREQ(a, b) TT_CHECK_STR_(eq, 1, #a, #b, a, b)
#define TT_ASSERT_STRNE(a, b) TT_CHECK_STR_(ne, 1, #a, #b, a, b)

#define TT_CHECK_TRUTH_(op, isAssert, text, x) tt_expect_bool(__FILE__, __LINE__, text, op, (x) ? 1 : 0, isAssert)
#define TT_EXPECT_TRUE(x) TT_CHECK_TRUTH_(TT_OP_TRUE, 0, #x, x)
#define TT_EXPECT_FALSE(x) TT_CHECK_TRUTH_(TT_OP_FALSE, 0, #x, x)
#define TT_ASSERT_TRUE(x) TT_CHECK_TRUTH_(TT_OP_TRUE, 1, #x, x)
#define TT_ASSERT_FALSE(x) TT_CHECK_TRUTH_(TT_OP_FALSE, 1, #x, x)

#define TT_CHECK_FILES_(op, isAssert, aText, bText, a, b) \
  ::checkrun::detail::check_files(__FILE__, __LINE__, aText, op, bText, isAssert, (a), (b))
#define TT_EXPECT_FILE_EQ(a, b) TT_CHECK_FILES_(TT_OP_FILE + TT_EQ, 0, #a, #b, a, b)
#define TT_EXPECT_FILE_NE(a, b) TT_CHECK_FILES_(TT_OP_FILE + TT_NE, 0, #a, #b, a, b)
#define TT_ASSERT_FILE_EQ(a, b) TT_CHECK_FILES_(TT_OP_FILE + TT_EQ, 1, #a, #b, a, b)
#define TT_ASSERT_FILE_NE(a, b) TT_CHECK_FILES_(TT_OP_FILE + TT_NE, 1, #a, #b, a, b)
#define TT_EXPECT_TXTFILE_EQ(a, b) TT_CHECK_FILES_(TT_OP_TXTFILE + TT_EQ, 0, #a, #b, a, b)
#define TT_EXPECT_TXTFILE_NE(a, b) TT_CHECK_FILES_(TT_OP_TXTFILE + TT_NE, 0, #a, #b, a, b)
#define TT_ASSERT_TXTFILE_EQ(a, b) TT_CHECK_FILES_(TT_OP_TXTFILE + TT_EQ, 1, #a, #b, a, b)
#define TT_ASSERT_TXTFILE_NE(a, b) TT_CHECK_FILES_(TT_OP_TXTFILE + TT_NE, 1, #a, #b, a, b)

#define TT_FAIL(...) tt_fail(__FILE__, __LINE__, __VA_ARGS__)
