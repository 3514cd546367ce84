// The threads that serve a session beside the session thread, set up with it and ended before it:
// the receiver ("ap-receive": the client's datagrams, or its TLS stream, taken from the socket in
// batches) and the sender ("ap-send", SessionSender, with the burst its datagrams leave in). The
// queues between them are bounded: what does not fit waits in the socket or is dropped, as on a
// real access point.
#pragma once

#include <optional>

#include "transport_server/datagram_burst.h"
#include "transport_server/datagram_receiver.h"
#include "transport_server/session_sender.h"
#include "transport_server/stream_receiver.h"

class Session;
struct UdpIo;
struct TcpIo;

class SessionThreads {
 public:
  // One of udp (DTLS) and tcp (TLS) is set: the session's I/O, which takes from the receiver and
  // sends through the burst until the threads end.
  SessionThreads(Session& s, int sock, int tun, UdpIo* udp, TcpIo* tcp);
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Readable when the receiver has something for the session; read empty (drainReady) before the
  // session takes it, so that nothing waits unseen.
  int readyFd() const;
  void drainReady();
  // The sender could not write: the session ends.
  bool sendFailed() const { return sender_->failed(); }

 private:
  std::optional<DatagramReceiver> datagrams_;
  std::optional<StreamReceiver> stream_;
  DatagramBurst burst_;
  // The receivers and the burst end with this session; the sender, declared after this, ends first.
  struct Forget {
    UdpIo* udp;
    TcpIo* tcp;
    ~Forget();
  } forget_;
  std::optional<SessionSender> sender_;  // last: it runs on the members above
};
