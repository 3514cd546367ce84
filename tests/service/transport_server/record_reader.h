// Reads the client's records on the session thread, under the session's lock: decrypted straight
// into the TUN writer's next slot while it has one (a payload is not copied again), and every
// kRecordsPerTurn records the sender given its turn.
#pragma once

#include <mutex>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "transport_server/tun_writer.h"

class Session;
struct UdpIo;

class RecordReader {
 public:
  // On the session thread, every kRecordsPerTurn records of one run of reads lets a waiting sender
  // have the lock (SessionLock::letSenderIn). Handing it over costs the session thread a wait for the
  // sender's burst, so it happens only that often (and whenever the reads end); meanwhile the
  // sender's replies wait.
  static constexpr int kRecordsPerTurn = 64;

  RecordReader(Session& s, WOLFSSL* ssl, bool datagram, UdpIo* udp, TunWriter& tunWriter);

  // Reads the records that wait into the session (holding `lock`, the session's, except while the
  // sender has its turn). True once none waits; false when the channel failed, *failed the result of
  // the failed read.
  bool readWaiting(std::unique_lock<std::mutex>& lock, int* failed);

 private:
  Session& s_;
  WOLFSSL* const ssl_;
  const bool datagram_;
  UdpIo* const udp_;
  TunWriter& tunWriter_;
  std::vector<char> buf_;  // where a record goes while the writer has no slot free
};
