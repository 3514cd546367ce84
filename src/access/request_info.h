// The records of one request over mutual TLS and of the certificate material it uses. The access
// worker and the request task share them through shared pointers, so the worker can change a field
// between requests and the task sees the change.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

struct RequestInfo {
  // "POST"/"post": POST with the body; "PUT"/"put": PUT with a JSON body; anything else: GET.
  std::string requestType;
  std::string url;
  std::list<std::string> header;  // "Name: value" lines; empty lines are skipped
  std::string customCookie;       // cookie file to read, when not empty
  std::string param;              // body of POST and PUT
  std::string authType;           // the request's tag in the log, e.g. " [AUTH] "
  std::string externInfo;         // carried for the caller
  std::string reslogType;         // log_type of the cloud record about the answer
  int timeOut = 0;                // milliseconds, connect and whole transfer; <= 0: none
  int retry = 0;                  // further attempts after the first
  int knock_result_port = 0;      // carried for the caller
};

struct PKCS12Cert {
  PKCS12Cert() = default;
  ~PKCS12Cert() { release(); }
  PKCS12Cert(const PKCS12Cert&) = delete;
  PKCS12Cert& operator=(const PKCS12Cert&) = delete;

  // Takes ownership of `bytes` (array new) when n_free is set; releases the bundle before it.
  void assign(unsigned char* bytes, uint32_t len) {
    release();
    p12Bytes = bytes;
    bytes_len = len;
  }
  // An owned bundle is wiped before it is freed: it holds the private key.
  void release();

  unsigned char* p12Bytes = nullptr;
  uint32_t bytes_len = 0;
  std::string p12Pwd;
  bool n_free = true;
};

struct PEMCert {
  std::string clientPubPath;
  std::string clientPubPwd;
  std::string clientPriPath;
  std::string clientPriPwd;
};

// The request's host and port ("host:port") and the address they stand for (the knocked address).
struct CertSNI {
  std::string csName;
  std::string rSourceIp;
};

struct CertInfo {
  std::string certType;                // "P12" or a file type of the PEM files
  const char* certBytes = nullptr;     // CA PEM text, not owned; must outlive every request
  uint32_t cert_len = 0;
  std::string caPath;                  // not read
  long verifypeer = 1;
  long verifyhost = 2;
  std::shared_ptr<PKCS12Cert> pkcs12Cert = std::make_shared<PKCS12Cert>();
  std::shared_ptr<PEMCert> pemCert = std::make_shared<PEMCert>();
  std::shared_ptr<CertSNI> certSni = std::make_shared<CertSNI>();
  bool n_sni = false;                  // not read
};
