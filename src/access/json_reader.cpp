/*
 * Parses the range with jsoncpp's default reader settings, and reports a thrown Json::Exception as
 * a failed parse like any other.
 */
#include "access/json_reader.h"

#include <memory>

bool readJson(const char* begin, const char* end, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(begin, end, &out, &errors);
  } catch (const Json::Exception&) {
    return false;
  }
}
