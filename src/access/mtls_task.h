// One HTTPS request to the controller with the client certificate, over libcurl, on a thread of its
// own: attempts while the answer is not 2xx and attempts remain, a log text and a cloud record per
// attempt, then the final status and body to the callback.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "access/request_info.h"

struct CurlStatus {
  bool finish = false;
  bool failed = false;  // some attempt ended without an HTTP answer; never cleared
  std::mutex m_mutex;
};

class CurlHttpManager {
 public:
  using Signal = std::function<void(int, std::string)>;

  bool isFinished() const { return m_status.finish; }
  bool appearError() const { return m_status.failed; }
  CurlStatus* get_status() { return &m_status; }

  static void requestThreadFunc(std::shared_ptr<RequestInfo> request, std::shared_ptr<CertInfo> cert, Signal callback,
                                CurlStatus* status);
  static size_t http_curl_write_data(void* data, size_t size, size_t count, void* target);
  static int my_trace(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

 private:
  CurlStatus m_status;
};

class MtlsTaskV2 {
 public:
  using Signal = CurlHttpManager::Signal;

  MtlsTaskV2(std::shared_ptr<RequestInfo> request, std::shared_ptr<CertInfo> cert);

  void setRequestInfo(std::shared_ptr<RequestInfo> request) { m_requestInfo = std::move(request); }
  void setCertInfo(std::shared_ptr<CertInfo> cert) { m_certInfo = std::move(cert); }
  std::shared_ptr<RequestInfo> requestInfo() const { return m_requestInfo; }
  std::shared_ptr<CertInfo> certInfo() const { return m_certInfo; }
  void setCallback(void (*fn)(int, std::string));
  // Runs the request on a new thread and joins it: returns after the callback has returned.
  void call();
  bool isFinished() const { return m_curlHttpManager.isFinished(); }
  bool appearError() const { return m_curlHttpManager.appearError(); }

 private:
  CurlHttpManager m_curlHttpManager;
  std::shared_ptr<RequestInfo> m_requestInfo;
  std::shared_ptr<CertInfo> m_certInfo;
  Signal signal;
};
