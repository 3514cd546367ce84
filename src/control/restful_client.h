// Result codes of the REST requests and the REST request record.
#pragma once

#include <cstdint>
#include <string>

inline constexpr unsigned int REST_SUCCESS = 0;
inline constexpr unsigned int REST_FAILED = 1;
inline constexpr unsigned int REST_TIMEOUT = 2;
inline constexpr unsigned int REST_MSG = 5;  // the selection only collected candidates (SMS login)
inline constexpr unsigned int REST_MTLS_ERROR = 6;
inline constexpr unsigned int REST_SECRET_CODE_ERROR = 7;
inline constexpr unsigned int REST_USERFAULT = 401;
inline constexpr unsigned int REST_VERCODE = 403;  // a second factor is required

// A record's defaults: the time-out of one attempt and the further attempts after a failed one.
inline constexpr int kRestTimeoutMs = 15000;
inline constexpr int kRestRetries = 1;

// One REST request and its result. A subclass fixes path, method and content headers and overrides
// the builders and the answer parser; an executor (the Qt-network agency or the embedded HTTP
// client) runs it and leaves the outcome in the result fields.
class REST_IF {
 public:
  REST_IF() = default;
  ~REST_IF() = default;  // records are always destroyed through their own type

  // Header lines "Name:value\r\n" (no blank after the colon).
  virtual std::string genHeaders() { return std::string(); }
  virtual std::string genReqBody() { return std::string(); }
  // Reads a 2xx answer body into the subclass's result fields.
  virtual void parseResBody(const std::string& /*body*/) {}
  // Reads an error answer body; no executor calls it.
  virtual void parseResBody2(const std::string& /*body*/) {}
  virtual void setUrl(const std::string& value) { url = value; }
  virtual void setMethod(const std::string& value) { method = value; }
  virtual void setTimeout(int value) { timeout = value; }

  const std::string& getUrl() const { return url; }
  const std::string& getMethod() const { return method; }
  int getExitFlag() const { return exitFlag; }
  void setExitFlag(int value) { exitFlag = value; }
  bool isResSuccess() const { return resSuccess; }
  void setResSuccess(bool value) { resSuccess = value; }
  const std::string& getResInfo() const { return resInfo; }
  void setResInfo(const std::string& value) { resInfo = value; }
  int getTimeout() const { return timeout; }
  int getRetry() const { return retry; }
  void setRetry(int value) { retry = value; }
  uint16_t getResCode() const { return resCode; }
  void setResCode(uint16_t value) { resCode = value; }
  bool isSocketTimeout() const { return socketTimeout; }
  void setSocketTimeout(bool value) { socketTimeout = value; }

 protected:
  std::string url;
  std::string method;
  int exitFlag = 0;
  int timeout = kRestTimeoutMs;  // one attempt, milliseconds
  int retry = kRestRetries;      // further attempts after a failed one
  std::string heaContentType;
  std::string heaAccept;
  uint16_t resCode = 0;
  bool resSuccess = false;
  std::string resInfo;
  bool socketTimeout = false;  // once any attempt timed out; never cleared
};

// The embedded HTTP client writes a request line that begins with "POST" when the request has a
// body and "GET" otherwise; this puts `method` in place of that word at the front of the request
// bytes in `sendBuffer`. A buffer that begins with neither stays as it is.
void setHttpMethod(std::string& sendBuffer, const std::string& method);
