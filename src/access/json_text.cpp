/*
 * Writes a JSON value in compact or indented form, each text ending in a line feed, and parses
 * text into a value that is left null on any failure.
 */
#include "access/json_text.h"

#include "access/json_reader.h"

#include <memory>

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

std::string indentedJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "    ";
  builder["enableYAMLCompatibility"] = true;  // ": " between key and value
  return Json::writeString(builder, value) + "\n";
}

bool parseJsonText(const std::string& text, Json::Value& out) {
  out = Json::Value();
  if (text.empty()) return false;
  if (!readJson(text, out)) {
    // Cleared again, because a failed parse may leave part of a value behind.
    out = Json::Value();
    return false;
  }
  return true;
}
