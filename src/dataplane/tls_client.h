// The TLS 1.3 channel to the access point ("transport_protocol" "tcp").
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/TransportNs.h"
#include "dataplane/channel_io.h"

class TlsClient {
 public:
  TlsClient();
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Created once on the set-up thread before the pool workers ask for it; every close calls stop()
  // on it, even when DTLS carried the connection.
  static std::unique_ptr<TlsClient>& Instance();
  static void setCertArray(std::vector<Transport::TransportBufferPtr>& certs);

  // A false result makes the caller close with CLOSE_CHANNEL_INIT_FAILED, so no reader is queued.
  bool init(const std::string& ip, const int& port);
  void start() { isStarted = true; }
  // The reader keeps reading, and sends go out, only while this is true.
  bool& loop() { return isStarted; }
  Transport::TransportBufferPtr read();
  void write(const void* data, int n);
  void stop();
  void release();

  std::atomic<bool> readerRunning{false};
  // Checked when a read yields nothing: the reader then closes with CLOSE_PEER_DISCONNECT and
  // polls waitForStop(100) until loop() turns false.
  std::atomic<bool> peerGone{false};
  void waitForStop(int timeoutMs);

  int listenFd = -1;
  bool isStarted = false;
  bool is_handshake_success = false;
  sockaddr_in svrAddr{};
  int sock = -1;
  WOLFSSL_CTX* ctx = nullptr;
  WOLFSSL* ssl = nullptr;

  static std::mutex InstanceMutex;
  static std::unique_ptr<TlsClient> __instance;
  static std::vector<Transport::TransportBufferPtr> authBuffArray;

 private:
  bool failInit();
  std::unique_ptr<ChannelSocket> io;
  bool libraryInitialised = false;
};
