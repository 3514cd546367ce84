// The access worker: one exchange with an access point at a time. It knocks, downloads the client
// certificate bundle when the knock asks for it, and sends one controller request over mutual TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <QByteArray>

#include "access/mtls_task.h"
#include "access/request_info.h"
#include "access/res_slb_provider_edge.h"
#include "access/sdp_task.h"
#include "edge_deployment.h"

// OAuth client of this program (shared with the controller interface).
inline constexpr const char* CLIENT_ID = deployment::kOAuthClientId;
inline constexpr const char* CLIENT_SECRET = deployment::kOAuthClientSecret;

enum AuthType : uint8_t { AUTH = 0, REAUTH = 1, NEGOTIATE = 2, SMSAUTH = 3, SMS = 4, AUTH2 = 5, ACL_UPDATE = 6 };

enum WorkResult : uint8_t {
  FAILED = 0,
  SUCCESS = 1,
  TIMEOUT = 2,
  E006_ERROR = 3,
  CODE_ERROR = 4,
  SERVER_ERROR = 5,
  CODE_AUTH = 6,
  LOCKED = 7,
  SECRET_CODE_ERROR = 8,
};

// What the worker's exchanges wait for. A knock makes its tries, each waiting for the reply; the
// certificate download waits once; a controller request's attempt waits its time-out, which starts
// at kInitialAttemptMs after init and is kControllerAttemptMs from the first password grant on
// (the later kinds keep it), so no attempt waits longer than that.
inline constexpr int kKnockBoundMs = SdpTask::kTries * SdpTask::kReceiveTimeoutSeconds * 1000;
inline constexpr int kCertificateDownloadMs = 6500;
inline constexpr int kInitialAttemptMs = 7500;
inline constexpr int kControllerAttemptMs = 10000;

// How many further attempts a request of `kind` makes after a failed one.
constexpr int requestRetries(AuthType kind) {
  return kind == AUTH2 || kind == SMSAUTH || kind == NEGOTIATE ? 2 : 0;
}

// The longest one exchange of `kind` can take: its knock (after init the knock asks for the bundle:
// a knock, the download and the second knock) and every attempt of its request.
constexpr int exchangeBoundMs(AuthType kind, bool afterInit) {
  const int knocks = afterInit ? 2 * kKnockBoundMs + kCertificateDownloadMs : kKnockBoundMs;
  return knocks + (requestRetries(kind) + 1) * kControllerAttemptMs;
}

struct MtlsRes {
  int code = 0;
  std::string resBody;
};

class SdpMtlsWorkerV2 {
 public:
  static std::shared_ptr<SdpMtlsWorkerV2> Instance();

  void init(ResSlbProviderEdge* edge, std::string enterpriseName);
  void setHttpParams(std::string body);
  void addExternInfo(std::string& info);
  void smsSwitch(bool isSms) { m_isSms = isSms; }
  // Holds the handle lock for one whole exchange.
  WorkResult start(const AuthType& kind);
  // Prepares and carries out one exchange; returns when it is over.
  void run(const AuthType& kind);
  WorkResult result();
  MtlsRes& mtlsRes() { return m_mtlsRes; }
  std::mutex& handleMutex() { return handle_mutex; }

  // Guards the connection record's two token strings while a grant replaces them; threads that
  // read them outside the worker (the access-policy update) take it as well, or use the copies.
  static std::mutex& tokenMutex();
  static std::string currentAccessToken();
  static std::string currentRefreshToken();

  // The certificate download's answer as read from its body (exposed for tests and the fuzzer):
  // Other is any answer that neither refuses nor carries a bundle.
  struct CertificateAnswer {
    enum Verdict { Other, OutOfRange, Refused, Bundle };
    Verdict verdict = Other;
    std::string message;
    std::string p12;  // Base64 text of the bundle
  };
  static CertificateAnswer readCertificateAnswer(const std::string& body);

  static void knockTaskCallback(unsigned char type, std::string knockIp, int tlsPort, int tolvarPort);
  static void resCallback(int status, QByteArray body);
  static void mtlsCallback(int status, std::string body);

  // For tests: the shared request and certificate records.
  std::shared_ptr<RequestInfo> request() const { return requestInfo; }
  static std::shared_ptr<CertInfo> certificate() { return mtlsTaskV2.certInfo(); }
  static SdpTask& sdpTask() { return knockTask; }
  static const std::string& enterprise() { return enterpriseName; }
  static const std::string& authDomain() { return auth_domain; }

 private:
  SdpMtlsWorkerV2();
  void initSdpTask(ResSlbProviderEdge* edge);
  void initMtlsTask();
  static void finishExchange(WorkResult result);

  static std::shared_ptr<SdpMtlsWorkerV2> __instance;
  static SdpTask knockTask;
  static MtlsTaskV2 mtlsTaskV2;
  static std::string enterpriseName;
  static uint32_t dwSrcIpAddr;
  static std::string auth_domain;
  static std::atomic<AuthType> m_authType;
  static std::atomic<WorkResult> m_result;
  static bool worker_finish;
  static std::mutex worker_mutex;
  static MtlsRes m_mtlsRes;
  static std::atomic<bool> m_isSms;
  static std::atomic<int> runningExchanges;

  std::mutex handle_mutex;
  std::shared_ptr<RequestInfo> requestInfo;
};
