// Sends what the device reads to the client, on a thread of its own ("ap-send"): reads a burst
// from the device and encrypts it under the session's lock; the records are held and leave
// together, over DTLS in one burst of datagrams (UdpIo::burst), over TLS in one send (TcpIo::held).
// Ends with the session, within one wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "dataplane/tun/tun_offload.h"

class Session;
struct UdpIo;
struct TcpIo;

class SessionSender {
 public:
  SessionSender(Session& s, int tun, UdpIo* udp, TcpIo* tcp);
  ~SessionSender();
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;

  // Set (and the session thread woken) once a packet could not be written: the session ends.
  bool failed() const { return failed_.load(); }

 private:
  static constexpr int kWaitMs = 100;
  static constexpr int kReadsPerBurst = 64;
  // Room for a burst's reads, each with its length before it (small reads, replies and
  // acknowledgements, are the common case; a read of a whole train ends the burst sooner).
  static constexpr size_t kBurstBytes = 1 << 20;
  static_assert(kBurstBytes >= 4 * (kTunOffloadReadSize + sizeof(size_t)));

  void hold(bool on);
  void run();

  Session& s_;
  const int tun_;
  UdpIo* const udp_;
  TcpIo* const tcp_;
  const int stopFd_;
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: it runs on the members above
};
