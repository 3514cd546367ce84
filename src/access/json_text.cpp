#include "access/json_text.h"

#include <memory>

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string indentedJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "    ";
  builder["enableYAMLCompatibility"] = true;  // ": " between key and value
  return Json::writeString(builder, value) + "\n";
}

bool parseJsonText(const std::string& text, Json::Value& out) {
  out = Json::Value();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (text.empty()) return false;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
    out = Json::Value();
    return false;
  }
  return true;
}
