/*
 * Sends one signed HTTPS POST per call. PostLogStoreLogs wraps the group in a one-element
 * LogGroupList and serializes it. It signs the method, path, the topic_id parameter and the
 * content-type and host headers with cloudlog::authorization, then hands the body to a libcurl
 * easy handle. The two callbacks write straight into the response being returned: collectBody
 * appends the answer body to content, and collectHeader stores the request-id header's value in
 * requestId. A failure before any HTTP status arrives, including a caught exception, comes back as
 * statusCode 0 with a message in content.
 */
#include "cloudlog/log_client.h"

#include <cctype>
#include <ctime>
#include <memory>

#include <curl/curl.h>

#include "request_signer.h"

namespace tencent_log_sdk_cpp_v2 {
namespace {

// The signed path and the request URL both use this one string, so the signature always covers the
// path actually requested.
constexpr const char* kPath = "/structuredlog";
// Seconds from the signing moment; the header's sign time becomes "now;now+300".
constexpr int64_t kSignatureLifetime = 300;

// libcurl write callback: size*n is the chunk length, and returning any other count makes libcurl
// abort the transfer, so the full count is returned after appending.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, CRLF included. The name is compared case-insensitively,
// and the value is trimmed of blanks and the trailing CR/LF, so "X-Cls-RequestId: abc\r\n" stores
// "abc". A later matching line overwrites an earlier one, and a line no longer than the name alone
// is skipped.
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  const std::string name = "x-cls-requestid:";
  if (line.size() > name.size()) {
    std::string head = line.substr(0, name.size());
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == name) {
      std::string value = line.substr(name.size());
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
      *static_cast<std::string*>(user) = value;
    }
  }
  // Always the full count, for the same reason as in collectBody; other header lines are simply
  // ignored.
  return size * n;
}

// Lets unique_ptr release the easy handle and the header list on every return path, exceptions
// included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One-line summary; the content part is left out when content is empty.
std::string PostLogStoreLogsResponse::Printf() const {
  return "PostLogStoreLogsResponse: status=" + std::to_string(statusCode) + " requestId=" + requestId +
         (content.empty() ? "" : " content=" + content);
}

// Only stores the settings; nothing is checked or connected until PostLogStoreLogs, and caPem_
// starts empty, meaning the system trust store.
LOGClient::LOGClient(const std::string& endpoint, const std::string& accessKeyId, const std::string& accessKey,
                     int32_t requestTimeout, int32_t connectTimeout, const std::string& token,
                     const std::string& source, bool /*compress: groups are sent uncompressed*/)
    : endpoint_(endpoint),
      accessKeyId_(accessKeyId),
      accessKey_(accessKey),
      requestTimeout_(requestTimeout),
      connectTimeout_(connectTimeout),
      token_(token),
      source_(source) {}

PostLogStoreLogsResponse LOGClient::PostLogStoreLogs(const std::string& topic, const cls::LogGroup& group) {
  PostLogStoreLogsResponse response;
  try {
    // The endpoint's body is a list, so the group is copied into one; setting the source on the
    // copy leaves the caller's group untouched.
    cls::LogGroupList list;
    cls::LogGroup* copy = list.add_loggrouplist();
    *copy = group;
    if (!source_.empty()) copy->set_source(source_);
    std::string body;
    if (!list.SerializeToString(&body)) {
      response.content = "could not serialize the log group";
      return response;
    }

    std::string host = endpoint_;
    // The signed host must equal the Host header sent below. The signed topic_id is the raw topic,
    // because the signer percent-encodes it just as the URL's query does.
    cloudlog::SignedRequest signedRequest{"POST", kPath, {{"topic_id", topic}},
                                          {{"content-type", "application/x-protobuf"}, {"host", host}}};
    const std::string auth =
        cloudlog::authorization(accessKeyId_, accessKey_, signedRequest, static_cast<int64_t>(std::time(nullptr)),
                                kSignatureLifetime);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
      response.content = "could not start a request";
      return response;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // Each append takes the list out of the unique_ptr and stores the returned head back, so
    // headers keeps owning the whole list.
    auto addHeader = [&headers](const std::string& h) {
      headers.reset(curl_slist_append(headers.release(), h.c_str()));
    };
    addHeader("Content-Type: application/x-protobuf");
    addHeader("Host: " + host);
    addHeader("Authorization: " + auth);
    if (!token_.empty()) addHeader("X-Cls-Token: " + token_);
    // An empty Expect: stops libcurl from adding "Expect: 100-continue" to larger POST bodies, so
    // the body goes out without waiting for an interim answer.
    addHeader("Expect:");

    const std::string url = "https://" + endpoint_ + kPath + "?topic_id=" + cloudlog::percentEncode(topic);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so body must stay alive until curl_easy_perform returns, which it
    // does as a local of this scope; the explicit size lets protobuf bytes contain zeros.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(requestTimeout_));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Declared outside the if so it is still in scope at setopt time; CURL_BLOB_COPY makes libcurl
    // copy the bytes there.
    curl_blob ca{};
    if (!caPem_.empty()) {
      // Pin to the given CA alone: no system trust store beside it.
      ca.data = caPem_.data();
      ca.len = caPem_.size();
      ca.flags = CURL_BLOB_COPY;
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.content);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.requestId);

    // A failure after a status arrived, such as a timeout mid-body, keeps whatever body arrived in
    // content; only when no status arrived is content replaced by libcurl's error text.
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.statusCode = static_cast<int>(status);
    if (rc != CURLE_OK && response.statusCode == 0) response.content = curl_easy_strerror(rc);
  } catch (const std::exception& e) {
    // Exceptions, from serialization, signing or allocation, become a statusCode-0 response; this
    // keeps the no-throw promise.
    response.statusCode = 0;
    response.content = e.what();
  } catch (...) {
    response.statusCode = 0;
    response.content = "unexpected failure";
  }
  return response;
}

}  // namespace tencent_log_sdk_cpp_v2
