/*
 * Fills the OAuth token record. The constructor sets the endpoint and form headers, and genReqBody
 * writes the url-encoded form for the chosen grant. The two parsers copy the token answer or the
 * error answer into the record only when every expected member reads as the right type.
 */
#include "control/tolvar_oauth.h"

#include "access/form_encoding.h"
#include "control/json_members.h"

TolvarOauthIF::TolvarOauthIF() {
  url = "/oauth/token";
  method = "POST";
  heaContentType = "application/x-www-form-urlencoded";
  heaAccept = "application/json";
}

std::string TolvarOauthIF::genHeaders() {
  return "Content-Type:" + heaContentType + "\r\n" + "Accept:" + heaAccept + "\r\n";
}

std::string TolvarOauthIF::genReqBody() {
  // For a grant other than password or refresh_token, the form ends after grant_type with a
  // trailing '&', for example client_id=a&client_secret=b&grant_type=c&.
  std::string body = "client_id=" + formEncode(reqClientId) + "&" + "client_secret=" + formEncode(reqClientSecret) +
                     "&" + "grant_type=" + formEncode(reqGrantType) + "&";
  if (reqGrantType == "password") {
    body += "username=" + formEncode(reqUsername) + "&" + "password=" + formEncode(reqPassword);
  } else if (reqGrantType == "refresh_token") {
    body += "refresh_token=" + formEncode(reqRefreshToken);
  }
  return body;
}

void TolvarOauthIF::parseResBody(const std::string& body) {
  Json::Value root;
  if (!json_members::parse(body, root) || !root.isObject()) return;
  bool ok = true;
  const std::string access = json_members::text(root, "access_token", &ok);
  const std::string type = json_members::text(root, "token_type", &ok);
  const std::string refresh = json_members::text(root, "refresh_token", &ok);
  const int expires = json_members::integer(root, "expires_in", &ok);
  const std::string scope = json_members::text(root, "scope", &ok);
  // One failed read leaves all five token fields as they were, so a partial answer never mixes
  // with an earlier token.
  if (!ok) return;
  resAccessToken = access;
  resTokenType = type;
  resRefreshToken = refresh;
  resExpiresIn = expires;
  resScope = scope;
}

void TolvarOauthIF::parseResBody2(const std::string& body) {
  Json::Value root;
  if (!json_members::parse(body, root) || !root.isObject()) return;
  bool ok = true;
  const std::string err = json_members::text(root, "error", &ok);
  const std::string description = json_members::text(root, "error_description", &ok);
  // Both error fields must read as text, or neither is changed.
  if (!ok) return;
  error = err;
  error_description = description;
}
