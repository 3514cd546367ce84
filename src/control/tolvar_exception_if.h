// The exception report: the stored exception records, sent to the controller's error-log endpoint
// as they stand.
#pragma once

#include <string>

#include "control/restful_client.h"

class TolvarExceptionIF : public REST_IF {
 public:
  TolvarExceptionIF() {
    url = "/client/error_logs";
    method = "POST";
    heaContentType = "application/json";
    heaAccept = "application/json";
  }

  void setBody(const std::string& body) { body_ = body; }
  std::string genHeaders() override {
    return "Content-Type:" + heaContentType + "\r\n" + "Accept:" + heaAccept + "\r\n";
  }
  std::string genReqBody() override { return body_; }

 private:
  std::string body_;
};
