// Reads JSON text that came from outside (answers, bodies). jsoncpp throws on some inputs (nesting
// deeper than its limit) instead of failing the parse: here every such input is a failed parse.
#pragma once

#include <string>

#include <json/json.h>

// True when `text` is JSON; `out` then holds it. False otherwise, with `out` as the reader left it.
bool readJson(const char* begin, const char* end, Json::Value& out);
inline bool readJson(const std::string& text, Json::Value& out) {
  return readJson(text.data(), text.data() + text.size(), out);
}
