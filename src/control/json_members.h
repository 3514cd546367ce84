// Reading members of the controller's JSON answers without exceptions: a missing member reads as
// empty, a member of a type that cannot be read as asked, or a number outside the range asked for,
// marks the answer malformed.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

namespace json_members {

// Parses a whole text; false when it is not JSON (no exception leaves).
bool parse(const std::string& text, Json::Value& out);

// The member as text: strings as they are, numbers and booleans as their text, missing or null
// as "". Objects and arrays clear *ok.
std::string text(const Json::Value& object, const char* name, bool* ok);
// A member that must be an object (or missing: then a null value). Anything else clears *ok.
const Json::Value& group(const Json::Value& object, const char* name, bool* ok);
// A non-negative integer member (missing: 0); strings, negatives, fractions and numbers beyond
// 64 bits clear *ok.
uint64_t unsignedInt(const Json::Value& object, const char* name, bool* ok);
// An integer member (missing: 0); other types and numbers outside int clear *ok.
int integer(const Json::Value& object, const char* name, bool* ok);
// A boolean member (missing: false); whole numbers within 64 bits read as non-zero; strings,
// fractions and larger numbers clear *ok.
bool boolean(const Json::Value& object, const char* name, bool* ok);

}  // namespace json_members
