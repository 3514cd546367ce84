#pragma once

// A stream of numbered UDP datagrams at a steady rate from one network namespace to a receiver in
// another, for the tunnel's end-to-end tests: the receiver counts the distinct numbers it got.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace edge_test {

class UdpStream {
 public:
  // The receiver listens on toIp:port inside `to`; the sender's socket lives in `from`.
  UdpStream(const NetNs& from, const NetNs& to, const std::string& toIp, int port);
  ~UdpStream();
  UdpStream(const UdpStream&) = delete;
  UdpStream& operator=(const UdpStream&) = delete;

  // Sends `rate` datagrams of `size` bytes (at least 8) a second, in bursts each millisecond, until
  // stop.
  void start(int rate, int size);
  void stop();

  uint64_t sent() const { return sent_; }
  // Distinct datagrams received, and those received more than once.
  uint64_t received() const { return received_; }
  uint64_t duplicates() const { return duplicates_; }
  // Distinct datagrams received after one that was sent later: reordered on the way.
  uint64_t late() const { return late_; }

 private:
  void receive();

  int sendSock_ = -1;
  int receiveSock_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> sending_{false};
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> sent_{0}, received_{0}, duplicates_{0}, late_{0};
  std::vector<bool> seen_;  // receiver thread only
  uint64_t newest_ = 0;     // receiver thread only: the highest number received
  std::thread sender_, receiver_;
};

}  // namespace edge_test
