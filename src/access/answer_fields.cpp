/*
 * Reads single members of a JSON object into Field results that say whether the member was absent,
 * of the wrong kind, in range or out of range. The shared lookup returns null both for a missing
 * key and for a value that is not an object, and each reader turns that into a default Absent
 * field.
 */
#include "access/answer_fields.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace answer_fields {

namespace {
const Json::Value* member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  return object.find(key, key + std::char_traits<char>::length(key));
}
}  // namespace

Field<int> intMember(const Json::Value& object, const char* key) {
  const Json::Value* v = member(object, key);
  if (v == nullptr) return {};
  // The checks go from narrowest to widest: for example 3.0 reads Ok as 3, 3.5 reads NotANumber,
  // and 1e10 reads OutOfRange because the range test comes before the fraction test.
  if (v->isInt()) return {Read::Ok, v->asInt()};
  // Integral but beyond int (isInt was false), in either of jsoncpp's 64-bit forms.
  if (v->isIntegral()) return {Read::OutOfRange, 0};
  if (v->isDouble()) {
    const double d = v->asDouble();
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
      return {Read::OutOfRange, 0};
    }
    if (d != std::trunc(d)) return {Read::NotANumber, 0};  // not a whole number
    return {Read::Ok, static_cast<int>(d)};
  }
  return {Read::NotANumber, 0};
}

Field<int> portTextMember(const Json::Value& object, const char* key) {
  const Json::Value* v = member(object, key);
  if (v == nullptr) return {};
  if (!v->isString()) return {Read::NotANumber, 0};
  const std::string text = v->asString();
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return {Read::NotANumber, 0};
  long value = 0;
  // Checking against 65535 after every digit keeps the long from overflowing on long runs of
  // digits. For example "70000" stops at its fifth digit, "-0" reads Ok as 0, and "-5" reads
  // OutOfRange.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 65535) return {Read::OutOfRange, 0};
  }
  if (negative && value != 0) return {Read::OutOfRange, 0};
  return {Read::Ok, static_cast<int>(value)};
}

std::string stringMember(const Json::Value& object, const char* key) {
  const Json::Value* v = member(object, key);
  if (v == nullptr || !v->isString()) return std::string();
  return v->asString();
}

}  // namespace answer_fields
