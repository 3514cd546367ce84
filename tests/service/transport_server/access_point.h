// The access point's protocol (access_point.cpp), as main and the fast path's parts see it: one
// client's session (Session), the session thread's work (serveClients) and the test commands
// (controlCommand).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <json/json.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/connection/record_hold_back.h"
#include "transport_server/now_ms.h"
#include "transport_server/peer_delivery.h"
#include "transport_server/session_lock.h"

struct UdpIo;
struct TcpIo;

// Switches of the test commands the other parts read: "split" (a stream cut in two writes) and
// "loss" (--loss sets it from the start).
extern std::atomic<bool> split;
extern std::atomic<int> lossPercent;
// "drop_renewal_messages" ({"on": bool}): the session's acknowledgements and key updates (its
// answers to the client's among them) are not sent (dtls_io.cpp): no renewal of the client's ends.
extern std::atomic<bool> dropRenewalMessages;
// Renewals of the session's keys: a DTLS one counts when its first record leaves (dtls_io.cpp).
extern std::atomic<uint64_t> keyUpdatesSent;

// Wakes the session thread: a command waits, or the sender failed.
void wake();

// One client's session: the packets it sends checked and taken (heartbeat probes answered,
// payloads into the device), the device's packets sent to it, its keys renewed, the commands run
// against it. Once it runs, every call is made under `lock`.
class Session {
 public:
  Session(WOLFSSL* ssl, int sock, bool datagram, int tun, UdpIo* udp, TcpIo* tcp);

  // From the client: what a record read held, and the record itself (its key renewals).
  void received(const char* d, size_t n);
  void fromClient(const char* d, size_t n);
  void recordRead();

  // To the client: a packet read from the device; any transport packet; coalesced ones.
  bool fromTun(const char* d, size_t n);
  bool sendPacket(char type, const char* payload, size_t n);
  bool flushHeld();
  bool heldTooLong() const { return heldCount_ > 0 && nowMs() - heldSince_ > 300; }
  bool write(const std::vector<char>& data);
  void sendsFailed(int n, const std::string& error, size_t bytes);

  // The session's keys. A renewal of ours counts alike whether we start it or the library makes it
  // in answer to the client's request: in TLS by the key update records written (updatesWritten
  // grows during a read or a write), in DTLS as its first record leaves.
  void renewKeys(const char* why);
  void renewalSent(const char* why);
  uint64_t updatesWritten() const;
  void lookAfterKeys();

  std::string command(const std::string& name);

  // After a burst of device reads, and on every pass of the session loop: returns how long the
  // session may wait for its sockets.
  void endOfBurst() { delivery_.endOfBurst(); }
  // After a run of records from the client (or a turn of one).
  void endOfReads() { delivery_.endOfReads(); }
  int tick() { return delivery_.tick(); }

  bool resetRequested = false;
  // Every use of the session (and of its SSL object) is under this lock: the session thread reads
  // and decrypts, the sender encrypts what the device reads.
  SessionLock lock;

 private:
  bool lost();

  WOLFSSL* ssl_;
  int sock_;
  bool datagram_;
  int tun_;
  UdpIo* udp_;
  uint64_t recordsUnderKey_ = 0;
  uint64_t keysSinceMs_;
  uint64_t pendingSinceMs_ = 0;
  uint64_t peerEpoch_ = 3;  // the client's newest epoch seen: the application epoch's at first
  TcpIo* tcp_;
  uint64_t peerKeyUpdates_ = 0;
  bool sendFailureRecorded_ = false;
  std::vector<char> stream_;
  std::vector<char> held_;
  int heldCount_ = 0;
  uint64_t heldSince_ = 0;
  std::minstd_rand random_{20261212};
  RecordHoldBack holdBack_;
  PeerDelivery delivery_;
};

// The session thread's work: serves one client at a time on sock (a bound UDP socket, or a
// listening TCP one) and tun until stopServing().
void serveClients(WOLFSSL_CTX* ctx, int sock, int tun);
void stopServing();

// A command read from standard input: answered here ("" or a NAK reason), or handed to the session
// thread, which answers it (nullopt).
std::optional<std::string> controlCommand(const Json::Value& cmd);
