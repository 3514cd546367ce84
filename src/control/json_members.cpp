/*
 * Reads members of parsed JSON objects without letting jsoncpp throw. Each reader looks the member
 * up through one helper, which yields a shared null for non-objects and missing names. A null
 * member gives an empty or zero result and leaves *ok alone; a type that cannot be read clears
 * *ok, so one flag can collect a whole answer's checks.
 */
#include "control/json_members.h"

#include <memory>

namespace json_members {

namespace {
// The static null outlives every call, so the reference stays valid when the name is missing; the
// name must be zero-terminated to find its end.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value null;
  if (!object.isObject()) return null;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : null;
}
}  // namespace

bool parse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    // A throw resets out to null, so the caller never keeps a half-built value.
    out = Json::Value();
    return false;
  }
}

std::string text(const Json::Value& object, const char* name, bool* ok) {
  const Json::Value& v = member(object, name);
  if (v.isNull()) return std::string();
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  // isInt64 is false only above INT64_MAX, so 18446744073709551615 prints through the unsigned
  // path.
  if (v.isIntegral()) return v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
  if (v.isNumeric()) return v.asString();
  *ok = false;
  return std::string();
}

const Json::Value& group(const Json::Value& object, const char* name, bool* ok) {
  const Json::Value& v = member(object, name);
  if (!v.isNull() && !v.isObject()) *ok = false;
  return v;
}

uint64_t unsignedInt(const Json::Value& object, const char* name, bool* ok) {
  const Json::Value& v = member(object, name);
  if (v.isNull()) return 0;
  // isUInt64 is false for negatives, so -1 clears *ok instead of wrapping to a huge value.
  if (v.isUInt64()) return v.asUInt64();
  if (v.isBool()) return v.asBool() ? 1 : 0;
  *ok = false;
  return 0;
}

int integer(const Json::Value& object, const char* name, bool* ok) {
  const Json::Value& v = member(object, name);
  if (v.isNull()) return 0;
  // isInt is false beyond int's range, so 3000000000 clears *ok instead of being truncated.
  if (v.isInt()) return v.asInt();
  *ok = false;
  return 0;
}

bool boolean(const Json::Value& object, const char* name, bool* ok) {
  const Json::Value& v = member(object, name);
  if (v.isNull()) return false;
  if (v.isBool()) return v.asBool();
  // Whole numbers within 64 bits read as non-zero; larger ones (and fractions) cannot be read:
  // asking jsoncpp for them would throw.
  if (v.isInt64()) return v.asInt64() != 0;
  if (v.isUInt64()) return v.asUInt64() != 0;
  *ok = false;
  return false;
}

}  // namespace json_members
