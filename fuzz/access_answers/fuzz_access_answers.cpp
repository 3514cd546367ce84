// The certificate and controller answers: JSON bodies from the access point's HTTPS services. The
// first byte picks the reader (even: the certificate answer, odd: the controller answer handler)
// and, for the controller, the HTTP status it came with.
#include <cstddef>
#include <cstdint>
#include <string>

#include <log4cpp/Category.hh>

#include "access/error_log.h"
#include "access/sdp_mtls_worker.h"
#include "base/log.h"
#include "dataplane/base/config.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config_path_init("/tmp");
  initLog4cpp();
  logger->setPriority(log4cpp::Priority::FATAL);  // the answers' log lines would drown the fuzzer's
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto answer = SdpMtlsWorkerV2::readCertificateAnswer(body);
    if (answer.verdict == SdpMtlsWorkerV2::CertificateAnswer::Bundle && answer.p12.empty()) __builtin_trap();
    return 0;
  }
  static const int kStatuses[] = {200, 201, 299, 401, 403, 408, 500, 0};
  SdpMtlsWorkerV2::mtlsCallback(kStatuses[(data[0] >> 1) % 8], body);
  ErrorLogNs::UploadErrorLog::Instance()->clear();
  return 0;
}
