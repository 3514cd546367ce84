// JSON texts of the access layer's cloud records and bodies.
#pragma once

#include <string>

#include <json/json.h>

// One line, no blanks, members in key order, ending in a line feed (the form of the cloud records).
std::string compactJson(const Json::Value& value);
// Four-space indentation, ": " between key and value, ending with a line feed.
std::string indentedJson(const Json::Value& value);
// The text parsed as JSON; false (and `out` null) when it is not JSON.
bool parseJsonText(const std::string& text, Json::Value& out);
