/*
 * Replaces secret values with kMark in form pairs, URL queries, JSON documents, error texts that
 * quote a URL, and libcurl cookie reports, keeping keys and layout. isSecretKey decides by the
 * key's name alone. maskPairs handles '&'-separated text, and maskJson walks objects and arrays,
 * masking a "code" member only when it is a string. maskBody tries JSON first and falls back to
 * pairs.
 */
#include "access/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "access/json_reader.h"

namespace secret_mask {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Keys are lowered first, so "Password" and "PASSWORD" both match. A part may sit anywhere in the
// key: "clientSecret" matches "secret".
bool isSecretKey(const std::string& key) {
  const std::string k = lower(key);
  if (endsWith(k, "type")) return false;  // "token_type", "grant_type": kinds, not values
  static const char* const kParts[] = {"password", "passwd", "pwd", "secret", "token", "key", "p12",
                                       "pkcs12", "cert", "sms", "verif", "otp"};
  for (const char* part : kParts) {
    if (k.find(part) != std::string::npos) return true;
  }
  // Initialisation vectors ("aesIv", "sm4Iv") and second-factor or SMS codes.
  return endsWith(k, "iv") || k == "code" || endsWith(k, "_code");
}

namespace {

// Trace: "user=bob&pwd=x&flag" becomes "user=bob&pwd=******&flag". A piece without '=' is copied
// as is, and keys are compared as written, with no percent-decoding. Empty input makes one pass
// and yields an empty string.
std::string maskPairs(const std::string& pairs) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t end = pairs.find('&', start);
    const std::string pair = pairs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && isSecretKey(pair.substr(0, eq))) {
      out += pair.substr(0, eq + 1) + kMark;
    } else {
      out += pair;
    }
    if (end == std::string::npos) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

void maskJsonMember(const std::string& key, Json::Value& member) {
  // Checked before isSecretKey, which would also match these keys. For example,
  // {"code":0,"sms_code":"1234"} becomes {"code":0,"sms_code":"******"}.
  if (lower(key) == "code" || endsWith(lower(key), "_code")) {
    // Result codes are numbers; SMS and second-factor codes are texts.
    if (member.isString()) member = kMark;
    return;
  }
  if (isSecretKey(key)) {
    member = kMark;
    return;
  }
  // A member that is not a secret is descended into, so secrets nested in objects or arrays at any
  // depth are masked.
  maskJson(member);
}

}  // namespace

std::string maskForm(const std::string& form) { return maskPairs(form); }

std::string maskUrl(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  // Example: "/p?token=abc#top" becomes "/p?token=******#top". Only the part between '?' and '#'
  // is masked; the fragment is copied unchanged.
  const size_t fragment = url.find('#', query);
  const std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
  const std::string pairs = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
  return url.substr(0, query + 1) + maskPairs(pairs) + tail;
}

void maskJson(Json::Value& value) {
  if (value.isObject()) {
    // getMemberNames returns all names up front, and value[name] only touches members that already
    // exist, so replacing members inside the loop adds none.
    for (const std::string& name : value.getMemberNames()) maskJsonMember(name, value[name]);
  } else if (value.isArray()) {
    for (Json::Value& item : value) maskJson(item);
  }
}

std::string maskBody(const std::string& body) {
  if (body.empty()) return body;
  Json::Value root;
  // A body that parses to a scalar such as 42 is treated as form pairs. The re-serialised JSON has
  // no indentation, so the original whitespace is not kept.
  if (readJson(body, root) && (root.isObject() || root.isArray())) {
    maskJson(root);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
  }
  return maskPairs(body);
}

std::string maskUrlIn(const std::string& text, const std::string& url) {
  // An empty url would match at every position without `from` advancing, so it returns the text at
  // once.
  if (url.empty()) return text;
  const std::string masked = maskUrl(url);
  std::string out;
  size_t from = 0;
  // Occurrences are replaced left to right and do not overlap.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, from)) {
    out.append(text, from, at - from);
    out += masked;
    from = at + url.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string maskCookieValues(const std::string& text) {
  // Every cookie's value is a secret as far as the log is concerned: sessions live in them.
  static const std::string kWord = " cookie ";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(kWord); at != std::string::npos; at = text.find(kWord, from)) {
    const size_t open = text.find("=\"", at + kWord.size());
    // With no `="` after the word, the rest of the text is copied unmasked.
    if (open == std::string::npos) break;
    // `from` lands on the closing quote, so the quote is kept: `Added cookie sid="v" for domain x`
    // gives `sid="******"`.
    const size_t close = text.find('"', open + 2);
    out.append(text, from, open + 2 - from);
    out += kMark;
    from = close == std::string::npos ? text.size() : close;  // a cut-off value is masked to the end
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace secret_mask
