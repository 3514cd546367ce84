// The access point's sending of a burst of datagrams to its peer: the records encrypted from one
// burst of device reads are held and leave together in one sendmmsg, a run of equal-sized ones
// (the last may be shorter) as one message the kernel cuts into datagrams (UDP_SEGMENT), as the
// client sends. Each record stays its own datagram on the wire.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>

class DatagramBurst {
 public:
  static constexpr int kMax = 64;          // datagrams held at most
  static constexpr int kMaxBytes = 2048;   // of one datagram (a record of the tunnel's MTU fits)
  static constexpr int kRunMax = 64;       // datagrams in one segmented message (the kernel's bound)
  static constexpr int kWaitMs = 50;       // one wait for room in a full socket
  static constexpr int kWaitsMax = 20;     // before the rest of a burst counts as not sent

  explicit DatagramBurst(int sock) : sock_(sock) {}
  void setPeer(const sockaddr_in& peer) { peer_ = peer; }

  // Holds one datagram, sending the held ones first when there is no room. False when it is too
  // large to hold (the caller sends it itself).
  bool add(const char* d, size_t n);
  // Sends what is held.
  void flush();
  // Datagrams that could not be sent since the last call, and the error of the last one.
  int takeFailed(int* error);
  bool empty() const { return count_ == 0; }

 private:
  void sendRun(int first, int n, int size);

  const int sock_;
  sockaddr_in peer_{};
  std::unique_ptr<char[]> bytes_{new char[kMax * kMaxBytes]};
  int offset_[kMax + 1] = {};  // datagram i is [offset_[i], offset_[i + 1])
  int count_ = 0;
  bool segment_ = true;  // off for good once the path refuses a segmented message
  int failed_ = 0;
  int error_ = 0;
};
