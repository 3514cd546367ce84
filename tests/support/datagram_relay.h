#pragma once

// A UDP relay between the client and the access point, run by a test inside the access point's
// namespace: what a network does to datagrams (reorders them, loses some, goes dark for a while) on
// a kernel without netem. The client is pointed at the relay's port; the relay forwards what it
// gets to the access point and the answers back to the client (the address of its first datagram).

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace edge_test {

class DatagramRelay {
 public:
  // Listens on ip:0 inside ns and forwards to ip:toPort there.
  DatagramRelay(const NetNs& ns, const std::string& ip, int toPort);
  ~DatagramRelay();
  DatagramRelay(const DatagramRelay&) = delete;
  DatagramRelay& operator=(const DatagramRelay&) = delete;

  int port() const { return port_; }

  // Reordering, both ways: a share of the datagrams is passed `by` ahead of the rest (the rest
  // are held back that long), or held back `by` behind the rest. None: in order.
  enum class Reorder { None, ShareAhead, ShareBehind };
  void reorder(Reorder mode, double share, std::chrono::milliseconds by);
  // An outage: everything going the given way (or ways) is dropped while on. Each way keeps its own
  // setting: outage(true, Way::Up) then outage(true, Way::Down) darkens both.
  enum class Way { Up, Down, Both };
  void outage(bool on, Way way = Way::Both);
  // Sends a datagram of the test's own, from the relay's socket of that way: up, to the access point
  // as if from the client (the source the access point knows the client by); down, to the client
  // as if from the access point. Any thread. False when the socket did not take it whole, or (down)
  // before the client's first datagram.
  bool sendAs(Way way, const void* bytes, size_t n);
  // A delay each way: every datagram leaves this much after it arrived (a long path; not combined
  // with reordering).
  void delay(std::chrono::milliseconds by);
  // Random loss of this share of the datagrams, both ways.
  void loss(double share);
  // Drops, one way, every datagram of exactly `bytes` bytes but those that repeat the one dropped
  // last: the first of each run of copies of a session message of that size (a DTLS 1.3
  // acknowledgement of one record is 40 bytes). 0: none.
  void dropFirstCopies(bool upward, size_t bytes);

  // What one direction saw. Datagrams are numbered in the sender's order: as they arrive, and a
  // datagram the relay's own socket lost before the relay could take it (its buffer full while the
  // relay waited for a processor) still takes its number, so that the numbers of those forwarded
  // are as far apart as the sender's record numbers. `order` holds the numbers of those forwarded,
  // in the order they left, while recording is on.
  struct Tally {
    uint64_t arrived = 0;
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t lostBefore = 0;  // lost by the relay's socket, before they arrived
    // Passed on, of a run of identical datagrams that arrived one after the other (the first of the
    // run too): a session message (an acknowledgement, a key update) the sender sent more than once.
    // The receiver reads no data from any of them.
    uint64_t sessionMessages = 0;
    std::vector<uint32_t> order;
  };
  void record(bool on);
  Tally up();    // client to access point
  Tally down();  // access point to client

  // How many of the datagrams left in `order` a receiver with a replay window of `window` records
  // takes (a record more than window - 1 numbers behind the highest seen is refused as too old; a
  // number seen before, as a replay), as DTLS does when each datagram is one record. A datagram
  // passed ahead across a run the relay's socket lost is that much further ahead.
  static uint64_t acceptedByWindow(const std::vector<uint32_t>& order, uint32_t window);

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    uint32_t number;
    std::vector<char> bytes;
  };
  struct Direction;
  void run();

  int clientSock_ = -1;  // where the client sends
  int serverSock_ = -1;  // connected to the access point
  int wakeFd_ = -1;
  int port_ = 0;
  std::mutex mutex_;  // guards the settings and the tallies
  Reorder mode_ = Reorder::None;
  double share_ = 0;
  std::chrono::milliseconds by_{0};
  bool outageUp_ = false;
  bool outageDown_ = false;
  std::chrono::milliseconds delay_{0};
  double loss_ = 0;
  size_t firstCopiesUp_ = 0, firstCopiesDown_ = 0;
  bool recording_ = false;
  sockaddr_in client_{};  // the client's address, once its first datagram came
  Tally upTally_, downTally_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace edge_test
