// The OAuth token endpoint's request record: the form of the password, refresh-token and code
// grants, and the fields of the token answer and of the error answer.
#pragma once

#include <string>

#include "control/restful_client.h"

class TolvarOauthIF : public REST_IF {
 public:
  TolvarOauthIF();

  void setReqClientId(const std::string& value) { reqClientId = value; }
  void setReqClientSecret(const std::string& value) { reqClientSecret = value; }
  void setReqGrantType(const std::string& value) { reqGrantType = value; }
  void setReqUsername(const std::string& value) { reqUsername = value; }
  void setReqPassword(const std::string& value) { reqPassword = value; }
  void setReqRefreshToken(const std::string& value) { reqRefreshToken = value; }

  const std::string& getResAccessToken() const { return resAccessToken; }
  const std::string& getResTokenType() const { return resTokenType; }
  const std::string& getResRefreshToken() const { return resRefreshToken; }
  int getResExpiresIn() const { return resExpiresIn; }
  const std::string& getResScope() const { return resScope; }
  const std::string& geterror() const { return error; }
  const std::string& geterror_description() const { return error_description; }

  std::string genHeaders() override;
  // The form, every value percent-encoded so that '&', '=' or '+' in a password stays one value.
  std::string genReqBody() override;
  void parseResBody(const std::string& body) override;
  void parseResBody2(const std::string& body) override;

 private:
  std::string reqClientId;
  std::string reqClientSecret;
  std::string reqGrantType;
  std::string reqUsername;
  std::string reqPassword;
  std::string reqRefreshToken;
  std::string resAccessToken;
  std::string resTokenType;
  std::string resRefreshToken;
  int resExpiresIn = 0;
  std::string resScope;
  std::string error;
  std::string error_description;
};
