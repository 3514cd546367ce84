// Masking of secrets before a text reaches the log file or a cloud record: passwords, client
// secrets, tokens, SMS codes, keys and certificate bundles are replaced by a fixed mark, keeping
// the text's shape (the same keys, pairs and members).
#pragma once

#include <string>

#include <json/json.h>

namespace secret_mask {

inline constexpr const char* kMark = "******";

// True for a form, query or JSON key whose value is a secret.
bool isSecretKey(const std::string& key);
// "a=1&password=x" -> "a=1&password=******".
std::string maskForm(const std::string& form);
// Masks the query of a URL.
std::string maskUrl(const std::string& url);
// Masks secret members at any depth; a "code" member is masked only when it is a string.
void maskJson(Json::Value& value);
// A body of unknown form: JSON when it parses as an object or array, else a form.
std::string maskBody(const std::string& body);
// `text` with every occurrence of `url` masked as maskUrl does: for error texts that quote the URL.
std::string maskUrlIn(const std::string& text, const std::string& url);
// libcurl's report of a cookie ("Added cookie sid=\"v\" for domain ...") with every value masked.
std::string maskCookieValues(const std::string& text);

}  // namespace secret_mask
