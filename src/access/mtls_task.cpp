/*
 * Sends one HTTPS request with libcurl that trusts only the given CA and presents a PKCS#12 or PEM
 * client certificate, and repeats it until a 2xx answer or the retries run out. MtlsTaskV2::call
 * copies the request, certificate, callback, status pointer and the caller's cancel token into a
 * worker thread and joins it. requestThreadFunc builds a fresh handle per attempt through
 * configure, collects the body through http_curl_write_data, and logs and records each attempt.
 * CurlStatus, under its mutex, carries failure and completion back before the callback gets the
 * last code and body.
 */
#include "access/mtls_task.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include <log4cpp/Category.hh>

#include "access/cancel_token.h"
#include "access/curl_transfer.h"
#include "access/error_log.h"
#include "access/json_text.h"
#include "access/pkcs12.h"
#include "access/secret_mask.h"
#include "base/console_line.h"
#include "base/log.h"
#include "base/thread_entry.h"

namespace {

// Only these two spellings match, so "Post" or "Put" falls through to a GET.
bool isPost(const std::string& method) { return method == "POST" || method == "post"; }
bool isPut(const std::string& method) { return method == "PUT" || method == "put"; }

// One attempt's libcurl set-up; false when the request must not go out (no CA to pin to).
bool configure(CURL* curl, const RequestInfo& request, const CertInfo& cert, curl_slist*& headers) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (isPost(request.requestType)) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size is set before COPYPOSTFIELDS so libcurl copies that many bytes; because it is taken
    // with strlen, the body ends at its first NUL byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(request.param.c_str())));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.param.c_str());
  } else if (isPut(request.requestType)) {
    // A PUT sends its body as post fields under a custom verb, with a JSON content type placed
    // ahead of the caller's header lines.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(strlen(request.param.c_str())));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.param.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  for (const std::string& line : request.header) {
    if (!line.empty()) headers = curl_slist_append(headers, line.c_str());
  }
  // The list goes back through `headers` because libcurl reads it during the transfer; the caller
  // frees it only after cleanup.
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The controller is trusted only through the deployment's CA: no system trust store, and no
  // request at all without a CA.
  if (cert.certBytes == nullptr || cert.cert_len == 0) return false;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY makes libcurl copy the bytes at setopt, so this stack blob may go out of scope;
  // the cast only fits curl_blob's non-const pointer.
  curl_blob ca{const_cast<char*>(cert.certBytes), cert.cert_len, CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  // A P12 bundle is given from memory together with its password; without bundle bytes no client
  // certificate is set, and the request still goes out.
  if (cert.certType == "P12") {
    if (cert.pkcs12Cert && cert.pkcs12Cert->p12Bytes != nullptr) {
      curl_blob bundle{cert.pkcs12Cert->p12Bytes, cert.pkcs12Cert->bytes_len, CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &bundle);
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, cert.certType.c_str());
      curl_easy_setopt(curl, CURLOPT_KEYPASSWD, cert.pkcs12Cert->p12Pwd.c_str());
    }
  } else if (cert.pemCert) {
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, cert.certType.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.pemCert->clientPubPath.c_str());
    if (!cert.pemCert->clientPubPwd.empty()) curl_easy_setopt(curl, CURLOPT_KEYPASSWD, cert.pemCert->clientPubPwd.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, cert.certType.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, cert.pemCert->clientPriPath.c_str());
    if (!cert.pemCert->clientPriPwd.empty()) curl_easy_setopt(curl, CURLOPT_KEYPASSWD, cert.pemCert->clientPriPwd.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  // Verbose mode feeds libcurl's text lines to my_trace, which prints them with cookie values
  // masked.
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, CurlHttpManager::my_trace);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlHttpManager::http_curl_write_data);
  // A timeOut of zero or less leaves libcurl's own limits in place; otherwise the same bound
  // covers the connection and the whole transfer.
  if (request.timeOut > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeOut));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeOut));
  }
  if (!request.customCookie.empty()) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, request.customCookie.c_str());
  return true;
}

void writeAttemptRecord(const RequestInfo& request, int code, const std::string& body) {
  Json::Value content;
  // 408 marks a timed-out attempt, whose code is then left out of the record; a server's own 408
  // is recorded the same way.
  content["status"] = code == 408 ? "timeout" : "connected";
  content["url"] = secret_mask::maskUrl(request.url);
  content["method"] = request.requestType;
  // Bodies are masked before they enter the record, and only a requestType other than exactly
  // "GET" carries one.
  if (request.requestType != "GET") content["requestBody"] = secret_mask::maskBody(request.param);
  if (code != 408) content["code"] = code;
  const bool success = code >= 200 && code <= 299;
  // The answer is recorded, parsed and masked, only for a 2xx that is not a negotiate request.
  if (success && request.authType != " [NEGOTIATE] ") {
    Json::Value answer;
    ErrorLogNs::UploadErrorLog::jsonParse(body, answer);
    secret_mask::maskJson(answer);
    content["respondBody"] = answer;
  }
  LogSonArray pairs{{"log_content", compactJson(content)}};
  ErrorLogNs::UploadErrorLog::Instance()->write(pairs, success ? "INFO" : "ERROR", request.reslogType);
}

}  // namespace

size_t CurlHttpManager::http_curl_write_data(void* data, size_t size, size_t count, void* target) {
  // Returning less than size*count makes libcurl end the transfer with a write error.
  if (target == nullptr || data == nullptr || size == 0) return 0;
  static_cast<std::string*>(target)->append(static_cast<const char*>(data), size * count);
  return size * count;
}

int CurlHttpManager::my_trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  // Only libcurl's informational text is shown; header and data traffic is dropped, and libcurl
  // expects 0 back.
  if (type != CURLINFO_TEXT) return 0;
  std::fputs("< ", stderr);
  // libcurl's own words, but with the values of the cookies it reports taken out.
  consoleLine(stdout, log4cpp::Priority::INFO, secret_mask::maskCookieValues(std::string(data, size)));
  return 0;
}

void CurlHttpManager::requestThreadFunc(std::shared_ptr<RequestInfo> request, std::shared_ptr<CertInfo> cert,
                                        Signal callback, CurlStatus* status) {
  ensureCryptoProviders();
  // retry counts repeats, not attempts: a retry of 2 allows attempts 1, 2 and 3.
  int remaining = request->retry;
  // code carries over between attempts, so an attempt with no HTTP answer keeps the previous
  // attempt's code, or 0 before any answer.
  int code = 0;
  std::string result;
  for (int attempt = 1;; ++attempt) {
    std::string answer;
    curl_slist* headers = nullptr;
    CURL* curl = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    if (curl != nullptr) {
      if (configure(curl, *request, *cert, headers)) {
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        // The controller's name resolves to the knocked address, never through the host's files.
        curl_slist* resolve = nullptr;
        // The resolve list must outlive the transfer, so it is freed only after performCancellable
        // returns.
        if (cert->certSni && !cert->certSni->csName.empty() && !cert->certSni->rSourceIp.empty()) {
          resolve = curl_slist_append(resolve, (cert->certSni->csName + ":" + cert->certSni->rSourceIp).c_str());
          curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        }
        rc = performCancellable(curl);
        curl_slist_free_all(resolve);
      } else {
        // With no CA to trust, no traffic is sent and the attempt counts as failed.
        rc = CURLE_SSL_CACERT_BADFILE;
      }
    }

    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      // Cut short by a stop: the step reports nothing of its own, no failure and no record.
      logger->info("%s request to %s ended by a stop", request->authType.c_str(),
                   secret_mask::maskUrl(request->url).c_str());
      // The callback below still runs, with the body read so far and the last code that was set.
      result = answer;
      if (curl != nullptr) curl_easy_cleanup(curl);
      curl_slist_free_all(headers);
      break;
    }

    const char* statusText = " request Success";
    if (rc == CURLE_OK) {
      long response = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
      code = static_cast<int>(response);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      statusText = " request Timeout";
      // The transfer's own timeout is reported as HTTP 408, which writeAttemptRecord turns into a
      // timeout record.
      code = 408;
    } else {
      {
        std::lock_guard<std::mutex> lock(status->m_mutex);
        // Set under the mutex shared with the caller's status; a later success never clears it.
        status->failed = true;
      }
      statusText = " request Failed";
      consoleLinef(stdout, log4cpp::Priority::ERROR, "curl_wasy_perform error = %s", curl_easy_strerror(rc));
    }

    const std::string text = "\n" + request->authType + statusText + "\n" + " input params:" + " url    >>" +
                             secret_mask::maskUrl(request->url) + "\n" + std::string(14, ' ') + " method >> " +
                             request->requestType + "\n" + " respond code:" + std::to_string(code) + "\n" +
                             " respond body:" + secret_mask::maskBody(answer) + "\n" +
                             " current try times: " + std::to_string(attempt) + "\n";
    logger->info("%s", text.c_str());
    result = answer;
    writeAttemptRecord(*request, code, result);

    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Any 2xx is an answer to keep; a connecting request answered 201 must not be sent again.
    if ((rc == CURLE_OK && code >= 200 && code <= 299) || remaining <= 0) break;
    --remaining;
  }
  {
    std::lock_guard<std::mutex> lock(status->m_mutex);
    // finish is set before the callback runs, so a status check made from inside the callback
    // already sees it.
    status->finish = true;
  }
  if (callback) callback(code, result);
}

MtlsTaskV2::MtlsTaskV2(std::shared_ptr<RequestInfo> request, std::shared_ptr<CertInfo> cert)
    : m_requestInfo(std::move(request)), m_certInfo(std::move(cert)) {}

void MtlsTaskV2::setCallback(void (*fn)(int, std::string)) {
  signal = [fn](int code, std::string body) {
    if (fn != nullptr) fn(code, std::move(body));
  };
}

void MtlsTaskV2::call() {
  // The worker gets copies of the pointers and the signal as they are now; status points into this
  // object, which outlives the worker because of the join below.
  std::thread worker([request = m_requestInfo, cert = m_certInfo, callback = signal,
                      status = m_curlHttpManager.get_status(), token = threadCancelToken()] {
    CancelScope cancel(token);  // a stop of the caller's work ends the request
    runThreadGuarded(
        "Mtls request", [&] { CurlHttpManager::requestThreadFunc(request, cert, callback, status); },
        [status] {
          std::lock_guard<std::mutex> lock(status->m_mutex);
          status->failed = true;
          status->finish = true;
        });
  });
  worker.join();
}
