// Typed, range-checked reads of the JSON answers that come from the network (the knock reply, the
// certificate answer, the controller answer). Hostile values never reach a jsoncpp conversion that
// throws or a cast that is undefined: a value outside the wanted range reads as OutOfRange, which
// the caller turns into a failed exchange.
#pragma once

#include <cstdint>
#include <string>

#include <json/json.h>

namespace answer_fields {

enum class Read { Absent, NotANumber, Ok, OutOfRange };

template <typename T>
struct Field {
  Read read = Read::Absent;
  T value{};
  bool outOfRange() const { return read == Read::OutOfRange; }
};

// A whole number that fits an int: an integral JSON number, or a double holding a whole value.
// Other JSON types and fractions read as NotANumber (value 0); infinities and values beyond the
// int range read as OutOfRange.
Field<int> intMember(const Json::Value& object, const char* key);

// A port given as decimal text, read like atoi reads it (leading blanks, an optional sign, the
// digits up to the first other character; no digits reads as NotANumber with value 0). A text whose
// number is outside 0..65535 reads as OutOfRange. A member that is not a string reads as
// NotANumber (value 0).
Field<int> portTextMember(const Json::Value& object, const char* key);

// The member's string value; absent, or of another type, reads as the empty string.
std::string stringMember(const Json::Value& object, const char* key);

}  // namespace answer_fields
