// The DTLS 1.3 channel to the access point ("transport_protocol" "udp").
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/TransportNs.h"
#include "dataplane/channel_io.h"

class DtlsClient {
 public:
  DtlsClient(const std::string& ip, int port);
  ~DtlsClient();
  DtlsClient(const DtlsClient&) = delete;
  DtlsClient& operator=(const DtlsClient&) = delete;

  static std::unique_ptr<DtlsClient>& Instance();
  static void setCertArray(std::vector<Transport::TransportBufferPtr>& certs);

  bool init(const std::string& ip, const int& port);
  void start() { isStarted = true; }
  bool& loop() { return isStarted; }
  Transport::TransportBufferPtr read();
  void write(const void* data, int n);
  void stop();
  void release();

  // The channel reader's presence, so that stop can wait for it to leave before freeing the SSL
  // object; and whether the last read found the session over for good (peer closed or reset).
  std::atomic<bool> readerRunning{false};
  std::atomic<bool> peerGone{false};
  // Blocks the calling reader until the channel stops (used after the peer went away).
  void waitForStop(int timeoutMs);

  int sock = -1;
  std::string m_svrIp;
  int m_port = 0;
  sockaddr_in svrAddr{};
  bool isStarted = false;
  bool thread_stop = false;
  bool is_handshake_success = false;
  WOLFSSL* ssl = nullptr;
  WOLFSSL_CTX* ctx = nullptr;
  std::shared_ptr<std::thread> dtls_read_thread;

  static std::unique_ptr<DtlsClient> instance;
  static std::mutex InstanceMutex;
  static std::vector<Transport::TransportBufferPtr> authBuffArray;

 private:
  bool failInit();
  std::unique_ptr<ChannelSocket> io;
  bool libraryInitialised = false;
};
