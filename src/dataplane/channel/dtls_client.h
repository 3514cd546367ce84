// The DTLS 1.3 channel to the access point ("transport_protocol" "udp").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/base/transport_buffer.h"
#include "dataplane/channel/secure_channel.h"

class DtlsClient : public SecureChannel {
 public:
  DtlsClient(const std::string& ip, int port);
  ~DtlsClient() = default;

  // Returns the slot itself, created at first call, so callers share one instance.
  static std::unique_ptr<DtlsClient>& Instance();
  // Replaces any stored pair; init consumes it, clearing it once the identity has loaded.
  static void setCertArray(std::vector<Transport::TransportBufferPtr>& certs);

  bool init(const std::string& ip, const int& port);

  std::string m_svrIp;
  int m_port = 0;
  bool thread_stop = false;
  std::shared_ptr<std::thread> dtls_read_thread;

  static std::unique_ptr<DtlsClient> instance;
  static std::mutex InstanceMutex;
  static std::vector<Transport::TransportBufferPtr> authBuffArray;
};
