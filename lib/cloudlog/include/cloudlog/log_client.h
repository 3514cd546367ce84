// A small client of the cloud log service: posts a group of log records (protobuf) over HTTPS.
// It offers the calls the client makes of the service's own SDK.
#pragma once

#include <cstdint>
#include <string>

#include "cls.pb.h"

namespace tencent_log_sdk_cpp_v2 {

struct PostLogStoreLogsResponse {
  int statusCode = 0;  // the HTTP status; 0 when no status arrived
  std::string requestId;
  std::string content;  // the service's answer body, or what went wrong before any answer
  std::string Printf() const;
};

class LOGClient {
 public:
  // endpoint: host[:port] of the service; timeouts in seconds. `token` and `source` may be empty.
  LOGClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKey,
            int32_t requestTimeout, int32_t connectTimeout, const std::string& token,
            const std::string& source, bool compress);

  // Trust only this CA (PEM) for the service's certificate; empty means the system's trust store.
  void setCaCertPem(const std::string& pem) { caPem_ = pem; }

  // Never throws.
  PostLogStoreLogsResponse PostLogStoreLogs(const std::string& topic, const cls::LogGroup& group);

 private:
  std::string endpoint_;
  std::string accessKeyId_;
  std::string accessKey_;
  int32_t requestTimeout_;
  int32_t connectTimeout_;
  std::string token_;
  std::string source_;
  std::string caPem_;
};

}  // namespace tencent_log_sdk_cpp_v2
