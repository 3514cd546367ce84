// The TLS session's stream I/O, wolfSSL's receive and send callbacks. During a session the bytes
// come from the receiver's chunks (StreamReceiver), and the sender's records leave in one send per
// burst. The client's key updates are seen in the records read (TlsKeyUpdateScan).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/channel/tls_record_scan.h"
#include "transport_server/now_ms.h"
#include "transport_server/stream_receiver.h"

struct TcpIo {
  int sock = -1;
  TlsKeyUpdateScan scan;
  TlsKeyUpdateScan sentScan;  // ours, in the bytes written (the library's answers among them)
  // During a session: the receiver's chunks, in the order received; `current` the one being taken.
  StreamReceiver* receiver = nullptr;
  StreamChunk* current = nullptr;
  // During a session: while `holding` (the sender encrypting a burst of device reads), the records
  // written wait here and leave in one send at its end; any other write sends them first.
  bool holding = false;
  std::vector<char> held;
  static constexpr size_t kHeldMax = 256 * 1024;

  // Sends what is held, waiting (at most 10 s in all) while the socket is full. False when the
  // connection failed (what was held is gone with it).
  bool flush() {
    size_t at = 0;
    const uint64_t deadline = nowMs() + 10000;
    while (at < held.size()) {
      const ssize_t n = ::send(sock, held.data() + at, held.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && nowMs() < deadline) {
        pollfd p{sock, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      held.clear();
      return false;
    }
    held.clear();
    return true;
  }
};

// The session's callbacks (ctx: its TcpIo).
int tcpRecv(WOLFSSL*, char* buf, int sz, void* ctx);
int tcpSend(WOLFSSL*, char* buf, int sz, void* ctx);
