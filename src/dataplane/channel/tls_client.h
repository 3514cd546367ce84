// The TLS 1.3 channel to the access point ("transport_protocol" "tcp").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataplane/base/transport_buffer.h"
#include "dataplane/channel/secure_channel.h"

// Adds to SecureChannel only the TCP and TLS 1.3 set-up and a process-wide instance.
class TlsClient : public SecureChannel {
 public:
  TlsClient();
  ~TlsClient() = default;

  // Creates the instance on the first call, exactly once, even with concurrent callers.
  static std::unique_ptr<TlsClient>& Instance();
  static void setCertArray(std::vector<Transport::TransportBufferPtr>& certs);

  bool init(const std::string& ip, const int& port);

  int listenFd = -1;

  static std::mutex InstanceMutex;
  static std::unique_ptr<TlsClient> __instance;
  // Key [0] and certificate [1] for the next init, cleared once loaded.
  static std::vector<Transport::TransportBufferPtr> authBuffArray;
};
