// The access point's side of the tunnel transport, what edge-transport-server stands in for: the
// protocol, one client's session at a time. The speed of it (threads, batches, bursts) is in parts
// of its own, named below; nothing here depends on how fast they are.
//
// Channel. One client at a time over DTLS 1.3 (--proto udp) or TLS 1.3 (--proto tcp) with the test
// PKI, a client certificate from the test CA required (secure_channel.h). A ClientHello from
// another peer, or another TCP connection, replaces the client ("peer_replaced").
//
// Framing. Every transport packet starts with the 16-byte transport header: the magic "Jq", the
// total length (payload + 16, native order), the sender's tunnel IPv4 address (the client's
// `clientIp`, ours `serverIp`), the connection token (--token, the connection record's
// `transportToken`), the packet type in the high four bits of byte 12, and the payload length
// (big-endian). Over DTLS one record is one packet; over TLS the records are a stream that may cut
// packets anywhere. A packet that fails a check is dropped and recorded ("bad_packet" with the
// check: "short", "magic", "length", "address", "token", "payload length"; over TLS "stream", and
// the rest of the read goes with it).
//
// Heartbeat. Each `TYPE_HEARTBEAT_ECHO` probe is answered with a `TYPE_HEARTBEAT_ECHO_REPLY` that
// echoes its slot number; the timer's probes (slots below 256) are recorded ("probe").
//
// Payloads. A `TYPE_PAYLOAD` packet's IP packets go into our TUN device, and what the device reads
// goes back to the client, so that real traffic crosses the tunnel. Over DTLS they travel in the
// delivery mode given by --redundancy (none, fec, kcp, kcp+fec; groups of --fec-source /
// --fec-repair symbols), as the client's connection record names it (PeerDelivery).
//
// Hold-back. Like the client, over DTLS it sends at most RecordHoldBack::kMaxUnconfirmed records
// beyond the last one the client is known to have received (its answers to the client's probes
// are the markers, and each probe names the newest answer that reached the client): payloads
// beyond that are dropped unencrypted and counted ("stats": held_back), so that a long outage
// never leaves the client unable to place its records. --no-hold-back sends regardless, as an
// access point that does not do this.
//
// Key renewals. Like the client, it renews its sending keys after --key-update-records records (and
// hourly), and counts the renewals of the client's keys it sees ("stats": key_updates_sent,
// key_updates_received).
//
// Drops and counters. A packet it cannot send is counted ("send_failed") and its first failure of a
// session recorded; a TUN writer that falls behind drops the client's packets and counts them
// ("tun_dropped"). "stats" reports every counter.
//
// Commands, one JSON object a line on standard input ({"cmd": ...}), answered "ACK <id>" or
// "NAK <id> <reason>" (the local access service's line protocol, which also gives "READY <port>"
// and the "RECORD <json>" lines): "disconnect" (a `TYPE_DISCONNECT`), "bad_token", "bad_length",
// "foreign_magic", "foreign_address" (send one such packet), "reset" (drop a TCP client with a
// reset), "drop_probes" / "silent" / "split" / "drop_renewal_messages" ({"on": bool}), "coalesce" ({"count": N}, 0 or 1 =
// off), "loss" ({"percent": P}: drop that share of the transport packets of a DTLS session, both
// ways; --loss sets it from the start), "stall_tun" ({"ms": N}: the TUN writer pauses, as a busy
// device would), "stats".
//
// The fast path. A session's work runs on threads of its own, named for the profile
// (bench/thread_profile.sh): "ap-receive" takes the client's datagrams or stream from the socket
// (SessionThreads: DatagramReceiver, StreamReceiver), "ap-session" (this file's serve) decrypts and
// checks them in the order received and runs the commands (RecordReader), "ap-tun-writer" writes
// the client's packets to the device in that order (TunWriter), and "ap-send" reads the device,
// encrypts and sends (SessionSender, in bursts: DatagramBurst). The session thread and the sender
// take turns at the session's lock (SessionLock). wolfSSL's I/O callbacks are dtls_io.h and
// tls_io.h.

#include "transport_server/access_point.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "support/line_protocol.h"
#include "transport_server/dtls_io.h"
#include "transport_server/options.h"
#include "transport_server/record_reader.h"
#include "transport_server/secure_channel.h"
#include "transport_server/session_threads.h"
#include "transport_server/tls_io.h"
#include "transport_server/tun_writer.h"

using edge_test::line::answer;
using edge_test::line::recordEvent;

// ---- the switches the commands set, the counters "stats" reports ----

std::atomic<bool> split{false};
std::atomic<int> lossPercent{0};
std::atomic<bool> dropRenewalMessages{false};
std::atomic<uint64_t> keyUpdatesSent{0};

namespace {

std::atomic<bool> quitting{false};
const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

std::atomic<bool> dropProbes{false}, silent{false};
std::atomic<int> coalesceCount{0};
std::atomic<uint64_t> dropped{0};
std::atomic<uint64_t> payloadsIn{0}, payloadsOut{0}, probes{0};
std::atomic<uint64_t> recordsIn{0}, recordsOut{0}, sendFailed{0}, tunDropped{0}, heldBack{0};
std::atomic<uint64_t> keyUpdatesReceived{0};
std::atomic<uint64_t> stallTunUntilMs{0};

// Commands for the session thread, which runs them against its client.
std::mutex commandMutex;
std::deque<Json::Value> commands;

TunWriter* tunWriter = nullptr;  // while serveClients runs

// ---- framing ----

// The transport packet types.
constexpr char TYPE_PAYLOAD = 2;
constexpr char TYPE_DISCONNECT = 3;
constexpr char TYPE_HEARTBEAT_ECHO = 4;
constexpr char TYPE_HEARTBEAT_ECHO_REPLY = 5;

constexpr int kHeader = 16;  // the transport header

// A packet of ours of that type: the transport header in front of the payload.
std::vector<char> frame(char type, const char* payload, size_t n) {
  std::vector<char> p(kHeader + n);
  p[0] = 'J';
  p[1] = 'q';
  const uint16_t total = static_cast<uint16_t>(kHeader + n);
  std::memcpy(&p[2], &total, 2);
  std::memcpy(&p[4], &opt.serverAddr, 4);
  std::memcpy(&p[8], opt.token, 4);
  p[12] = static_cast<char>(type << 4);
  p[13] = 0;
  p[14] = static_cast<char>((n >> 8) & 0xff);
  p[15] = static_cast<char>(n & 0xff);
  if (n > 0) std::memcpy(&p[kHeader], payload, n);
  return p;
}

}  // namespace

void wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

// ---- one session ----

// The client's payloads go out through the delivery mode and come in from it into the TUN writer.
Session::Session(WOLFSSL* ssl, int sock, bool datagram, int tun, UdpIo* udp, TcpIo* tcp)
    : ssl_(ssl), sock_(sock), datagram_(datagram), tun_(tun), udp_(udp), keysSinceMs_(nowMs()), tcp_(tcp),
      delivery_(datagram ? opt.redundancy : PeerDelivery::Mode::None, opt.fecSource, opt.fecRepair,
                ntohl(opt.clientAddr),
                [this](const char* d, size_t n) { sendPacket(TYPE_PAYLOAD, d, n); },
                [](const char* d, size_t n) { tunWriter->write(d, n); }) {}

// ---- from the client ----

// Feeds bytes read from the channel; TLS reads are a stream that may cut packets anywhere. Whole
// packets are taken where they lie; only what a read cuts waits in stream_ for the rest.
void Session::received(const char* d, size_t n) {
  if (datagram_) {
    fromClient(d, n);
    return;
  }
  const bool held = !stream_.empty();
  if (held) {
    stream_.insert(stream_.end(), d, d + n);
    d = stream_.data();
    n = stream_.size();
  }
  size_t off = 0;
  while (n - off >= 4) {
    uint16_t total = 0;
    std::memcpy(&total, d + off + 2, 2);
    if (d[off] != 'J' || d[off + 1] != 'q' || total < kHeader) {
      Json::Value v;
      v["why"] = "stream";
      recordEvent("bad_packet", v);
      off = n;
      break;
    }
    if (n - off < total) break;
    fromClient(d + off, total);
    off += total;
  }
  if (held) {
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(off));
  } else {
    stream_.assign(d + off, d + n);
  }
}

// One transport packet from the client (unless the "loss" command takes it): its transport header
// checked, then taken by its type. A `TYPE_HEARTBEAT_ECHO` probe is answered with a
// `TYPE_HEARTBEAT_ECHO_REPLY` that echoes its slot number; a `TYPE_PAYLOAD` packet's payload goes
// to the delivery mode, and from it into the device; any other type is recorded.
void Session::fromClient(const char* d, size_t n) {
  if (lost()) return;
  const char* why = nullptr;
  uint16_t total = 0;
  if (n >= kHeader) std::memcpy(&total, d + 2, 2);
  const size_t payloadLength = n >= kHeader ? (static_cast<unsigned char>(d[14]) << 8 | static_cast<unsigned char>(d[15])) : 0;
  if (n < kHeader) why = "short";
  else if (d[0] != 'J' || d[1] != 'q') why = "magic";
  else if (total != n) why = "length";
  else if (std::memcmp(d + 4, &opt.clientAddr, 4) != 0) why = "address";
  else if (std::memcmp(d + 8, opt.token, 4) != 0) why = "token";
  else if (payloadLength + kHeader != n) why = "payload length";
  if (why != nullptr) {
    Json::Value v;
    v["why"] = why;
    recordEvent("bad_packet", v);
    return;
  }
  const int type = static_cast<signed char>(d[12]) >> 4;
  const char* payload = d + kHeader;
  if (type == TYPE_HEARTBEAT_ECHO) {
    ++probes;
    Json::Value v;
    const uint32_t slot = static_cast<uint32_t>(static_cast<unsigned char>(payload[0]) << 24 |
                                                static_cast<unsigned char>(payload[1]) << 16 |
                                                static_cast<unsigned char>(payload[2]) << 8 |
                                                static_cast<unsigned char>(payload[3]));
    v["slot"] = slot;
    v["dropped"] = dropProbes.load() || silent.load();
    // The timer's probes only: those the client sends among its records come by the dozen.
    if (slot < 256) recordEvent("probe", v);
    // The newest of our answers that reached the client, and every record before it.
    const uint32_t answered = static_cast<uint32_t>(static_cast<unsigned char>(payload[12]) << 24 |
                                                    static_cast<unsigned char>(payload[13]) << 16 |
                                                    static_cast<unsigned char>(payload[14]) << 8 |
                                                    static_cast<unsigned char>(payload[15]));
    if (answered != 0) holdBack_.confirmed(answered - 1);
    if (!dropProbes && !silent) {
      char reply[32] = {0};
      std::memcpy(reply, payload, 4);
      const uint64_t before = recordsOut;
      sendPacket(TYPE_HEARTBEAT_ECHO_REPLY, reply, sizeof reply);
      if (recordsOut != before) holdBack_.markerSent(slot);
    }
  } else if (type == TYPE_PAYLOAD) {
    ++payloadsIn;
    delivery_.fromClient(payload, payloadLength);
  } else {
    Json::Value v;
    v["type"] = type;
    recordEvent("packet", v);
  }
}

// ---- to the client ----

// A packet read from the TUN device, on its way to the client.
bool Session::fromTun(const char* d, size_t n) {
  ++payloadsOut;
  const int batch = coalesceCount.load();
  if (datagram_) {
    delivery_.fromTun(d, n);
    return true;
  }
  if (batch <= 1) return sendPacket(TYPE_PAYLOAD, d, n);
  if (silent) return true;
  std::vector<char> p = frame(TYPE_PAYLOAD, d, n);
  held_.insert(held_.end(), p.begin(), p.end());
  if (++heldCount_ == 1) heldSince_ = nowMs();
  return heldCount_ >= batch ? flushHeld() : true;
}

// Any packet of ours: held back, silenced or lost as the tests ask; over TLS cut in two writes
// while "split" is on.
bool Session::sendPacket(char type, const char* payload, size_t n) {
  // A payload beyond what the client confirmed is dropped before it takes a record number.
  if (type == TYPE_PAYLOAD && datagram_ && opt.holdBack && !holdBack_.admitData()) {
    ++heldBack;
    return true;
  }
  if (silent || lost()) return true;
  std::vector<char> p = frame(type, payload, n);
  if (split && !datagram_ && p.size() > 1) {
    const size_t half = p.size() / 2;
    if (!write(std::vector<char>(p.begin(), p.begin() + static_cast<long>(half)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return write(std::vector<char>(p.begin() + static_cast<long>(half), p.end()));
  }
  return write(p);
}

// The packets "coalesce" held (TLS), in one record.
bool Session::flushHeld() {
  if (heldCount_ == 0) return true;
  std::vector<char> all;
  all.swap(held_);
  heldCount_ = 0;
  return write(all);  // several packets in one write
}

// Writes one buffer (waiting while the socket is full). False when the session is gone; a failure
// is counted, and the session's first one recorded.
bool Session::write(const std::vector<char>& data) {
  if (data.empty()) return true;
  const uint64_t deadline = nowMs() + 10000;
  for (;;) {
    const uint64_t updatesBefore = updatesWritten();
    const int rc = wolfSSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (updatesWritten() > updatesBefore) renewalSent("answer");
    if (rc > 0) {
      ++recordsOut;
      if (++recordsUnderKey_ >= static_cast<uint64_t>(opt.keyUpdateRecords)) renewKeys("record count");
      return true;
    }
    const int err = wolfSSL_get_error(ssl_, rc);
    if ((err != WOLFSSL_ERROR_WANT_WRITE && err != WOLFSSL_ERROR_WANT_READ) || nowMs() > deadline) {
      sendsFailed(1, errorText(ssl_, rc), data.size());
      return false;
    }
    pollfd p{sock_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
}

// Counts packets that could not be sent (encrypted or not); the session's first failure is
// recorded.
void Session::sendsFailed(int n, const std::string& error, size_t bytes) {
  if (n <= 0) return;
  sendFailed += static_cast<uint64_t>(n);
  if (sendFailureRecorded_) return;
  sendFailureRecorded_ = true;
  Json::Value v;
  v["error"] = error;
  v["bytes"] = static_cast<Json::UInt64>(bytes);
  recordEvent("send_failed", v);
}

// Whether the loss command takes this transport packet (DTLS sessions only).
bool Session::lost() {
  const int percent = lossPercent.load();
  if (!datagram_ || percent <= 0) return false;
  if (static_cast<int>(random_() % 100) >= percent) return false;
  ++dropped;
  return true;
}

// ---- keys ----

// The session's keys, as the client looks after its own: renewed after the record count or
// hourly; a DTLS renewal that waits for its acknowledgement sent again each second.
void Session::renewKeys(const char* why) {
  if (datagram_ && wolfSSL_dtls13_has_pending_msg(ssl_)) return;  // one renewal at a time
  recordsUnderKey_ = 0;
  keysSinceMs_ = nowMs();
  const int rc = wolfSSL_update_keys(ssl_);
  if (rc != WOLFSSL_SUCCESS && rc != WOLFSSL_ERROR_WANT_WRITE) {
    Json::Value v;
    v["error"] = errorText(ssl_, rc);
    recordEvent("key_update_failed", v);
    return;
  }
  renewalSent(why);
}

void Session::renewalSent(const char* why) {
  if (!datagram_) ++keyUpdatesSent;
  Json::Value v;
  v["why"] = why;
  recordEvent("key_update_sent", v);
}

// The key update records written (TLS; a DTLS renewal counts by its records, as it takes effect).
uint64_t Session::updatesWritten() const { return tcp_ != nullptr ? tcp_->sentScan.keyUpdates() : 0; }

// On every pass of the session loop: the hourly renewal, and a DTLS renewal's resending.
void Session::lookAfterKeys() {
  const uint64_t now = nowMs();
  if (datagram_) {
    if (!wolfSSL_dtls13_has_pending_msg(ssl_)) {
      pendingSinceMs_ = 0;
    } else if (pendingSinceMs_ == 0) {
      pendingSinceMs_ = now;
    } else if (opt.libraryDefaults) {
      // As an application on the library's defaults: its time-out, doubling, up to the library's end.
      if (now - pendingSinceMs_ >= static_cast<uint64_t>(wolfSSL_dtls_get_current_timeout(ssl_)) * 1000) {
        pendingSinceMs_ = now;
        (void)wolfSSL_dtls_got_timeout(ssl_);
      }
    } else if (now - pendingSinceMs_ >= 1000) {
      pendingSinceMs_ = now;
      if (wolfSSL_dtls_get_current_timeout(ssl_) < 8) (void)wolfSSL_dtls_got_timeout(ssl_);
    }
  }
  if (now - keysSinceMs_ >= 3600 * 1000) renewKeys("time");
}

// After each record read: counts it, and the client's renewals it shows: the steps of the client's
// newest epoch the session has keys for (DTLS; the stock library does not tell it: the steps forward
// of the epoch bits of the records read, of which a step of three is an older epoch's late record),
// the key update records of the stream (TLS).
void Session::recordRead() {
  ++recordsIn;
  uint64_t renewed = 0;
  if (udp_ != nullptr) {
#ifdef EDGE_AP_STOCK_LIBRARY
    const uint64_t step = (udp_->handedEpochBits - peerEpoch_) & 0x03;
    if (step == 1 || step == 2) renewed = step;
#else
    const uint64_t newest = wolfSSL_dtls13_peer_epoch(ssl_);
    if (newest > peerEpoch_) renewed = newest - peerEpoch_;
#endif
    peerEpoch_ += renewed;
  } else if (tcp_ != nullptr && tcp_->scan.keyUpdates() != peerKeyUpdates_) {
    keyUpdatesReceived += tcp_->scan.keyUpdates() - peerKeyUpdates_;
    peerKeyUpdates_ = tcp_->scan.keyUpdates();
    recordEvent("key_update_received");
    return;
  }
  if (renewed == 0) return;
  keyUpdatesReceived += renewed;
  recordEvent("key_update_received");
}

// ---- commands ----

// Runs a test command against the client; returns a NAK reason or "".
std::string Session::command(const std::string& name) {
  char ip[20] = {0};
  ip[0] = 0x45;  // a harmless IPv4-looking payload
  if (name == "disconnect") return sendPacket(TYPE_DISCONNECT, nullptr, 0) ? "" : "write failed";
  if (name == "reset") {
    // Drop the connection with a reset instead of a close: no close_notify, no FIN.
    if (datagram_) return "tcp only";
    linger hard{1, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    resetRequested = true;
    return "";
  }
  std::vector<char> p = frame(TYPE_PAYLOAD, ip, sizeof ip);
  if (name == "bad_token") p[8] = static_cast<char>(p[8] ^ 0x5a);
  else if (name == "bad_length") p[15] = static_cast<char>(p[15] + 1);
  else if (name == "foreign_magic") p[0] = 'X';
  else if (name == "foreign_address") p[7] = static_cast<char>(p[7] ^ 0x01);
  else return "unknown command";
  return write(p) ? "" : "write failed";
}

namespace {

void drainWake() {
  uint64_t v;
  (void)!::read(wakeFd, &v, sizeof v);
}

// Runs the commands that wait against the client (on the session thread).
void runCommands(Session* s) {
  std::deque<Json::Value> todo;
  {
    std::lock_guard lock(commandMutex);
    todo.swap(commands);
  }
  for (const Json::Value& cmd : todo) {
    if (s == nullptr) {
      answer(cmd, "no session");
      continue;
    }
    answer(cmd, s->command(cmd["cmd"].asString()));
  }
}

// ---- the session's life ----

// Serves one client until it leaves, fails, or another client replaces it. Returns the socket of a
// replacing TCP client (or -1). The session's work is spread over threads where order allows
// (SessionThreads): over DTLS a receiver takes the datagrams from the socket, this thread decrypts
// them in the order received and checks them (RecordReader), the TUN writer writes them to the
// device in that order, and the sender encrypts and sends what the device reads. Every use of the
// SSL object is under the session's lock.
int serve(WOLFSSL* ssl, int sock, bool datagram, int tun, int listenFd, UdpIo* udp, TcpIo* tcp, bool* reset) {
  Session s(ssl, sock, datagram, tun, udp, tcp);
  SessionThreads threads(s, sock, tun, udp, tcp);
  RecordReader reader(s, ssl, datagram, udp, *tunWriter);
  bool readNow = true;  // what the handshake's last receive left is read at once
  for (;;) {
    if (quitting || threads.sendFailed()) return -1;
    int waitMs = 0;
    {
      std::lock_guard lock(s.lock.mutex);
      waitMs = s.tick();
    }
    pollfd fds[3] = {{threads.readyFd(), POLLIN, 0}, {wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    const int n = ::poll(fds, listenFd >= 0 ? 3 : 2, waitMs);
    if (n < 0 && errno != EINTR) return -1;
    std::unique_lock lock(s.lock.mutex);
    if (fds[1].revents) {
      drainWake();
      runCommands(&s);
      if (s.resetRequested) {
        recordEvent("reset");
        *reset = true;
        return -1;
      }
    }
    if (s.heldTooLong() && !s.flushHeld()) return -1;
    if (udp != nullptr) udp->sessionMessages = true;
    s.lookAfterKeys();
    if (udp != nullptr) udp->sessionMessages = false;
    if (fds[0].revents || readNow) {
      readNow = false;
      threads.drainReady();  // before the batches are taken: none waits unseen
      int r = 0;
      if (!reader.readWaiting(lock, &r)) {
        Json::Value v;
        v["error"] = errorText(ssl, r);
        recordEvent("peer_closed", v);
        return -1;
      }
    }
    if (udp != nullptr && !udp->newcomer.empty()) {
      recordEvent("peer_replaced");
      return -1;
    }
    if (listenFd >= 0 && (fds[2].revents & POLLIN)) {
      const int next = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (next >= 0) {
        recordEvent("peer_replaced");
        return next;
      }
    }
  }
}

// Waits a moment for a client on fd; commands that arrive meanwhile find no session.
bool waitForClient(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  ::poll(fds, 2, 200);
  if (fds[1].revents) {
    drainWake();
    runCommands(nullptr);
  }
  return (fds[0].revents & POLLIN) != 0;
}

// TLS: one connection at a time; one accepted during a session replaces its client.
void serveTcp(WOLFSSL_CTX* ctx, int listenFd, int tun) {
  int next = -1;
  while (!quitting) {
    int sock = next;
    next = -1;
    if (sock < 0) {
      if (!waitForClient(listenFd)) continue;
      sock = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (sock < 0) continue;
    }
    WOLFSSL* ssl = wolfSSL_new(ctx);
    wolfSSL_set_fd(ssl, sock);
    TcpIo io;
    io.sock = sock;
    wolfSSL_SSLSetIORecv(ssl, tcpRecv);
    wolfSSL_SSLSetIOSend(ssl, tcpSend);
    wolfSSL_SetIOReadCtx(ssl, &io);
    wolfSSL_SetIOWriteCtx(ssl, &io);
    if (handshake(ssl, sock, false, quitting)) {
      Json::Value v;
      v["proto"] = "tcp";
      recordEvent("handshake", v);
      bool reset = false;
      next = serve(ssl, sock, false, tun, listenFd, nullptr, &io, &reset);
      if (!reset) wolfSSL_shutdown(ssl);
    }
    wolfSSL_free(ssl);
    ::close(sock);
  }
}

// DTLS: one peer at a time on the one socket; a ClientHello from another peer replaces the client.
void serveUdp(WOLFSSL_CTX* ctx, int sock, int tun) {
  UdpIo io;
  io.sock = sock;
  std::vector<char> buf(4096);
  while (!quitting) {
    if (io.newcomer.empty()) {
      if (!waitForClient(sock)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || !isClientHello(buf.data(), n)) continue;  // leftovers of an earlier session
      io.peer = from;
      io.first.assign(buf.data(), buf.data() + n);
      io.restart();  // what an earlier session left unread is not this one's
    } else {
      io.peer = io.newcomerAddr;
      io.first.swap(io.newcomer);
      io.restart();
      io.newcomer.clear();
    }
    WOLFSSL* ssl = wolfSSL_new(ctx);
    wolfSSL_SetIOReadCtx(ssl, &io);
    wolfSSL_SetIOWriteCtx(ssl, &io);
    wolfSSL_dtls_set_using_nonblock(ssl, 1);
    wolfSSL_dtls_set_mtu(ssl, 1500);
    if (handshake(ssl, sock, true, quitting)) {
      if (!opt.libraryDefaults) {
        wolfSSL_dtls_set_timeout_max(ssl, 8);  // room for resending a key update (see lookAfterKeys)
        wolfSSL_dtls13_set_send_more_acks(ssl, 1);  // a key update sent again is acknowledged again
      }
      Json::Value v;
      v["proto"] = "udp";
      recordEvent("handshake", v);
      bool reset = false;
      serve(ssl, sock, true, tun, -1, &io, nullptr, &reset);
      wolfSSL_shutdown(ssl);
    }
    wolfSSL_free(ssl);
  }
}

}  // namespace

void serveClients(WOLFSSL_CTX* ctx, int sock, int tun) {
  TunWriter writer(tun, tunDropped, stallTunUntilMs);
  tunWriter = &writer;
  opt.proto == "udp" ? serveUdp(ctx, sock, tun) : serveTcp(ctx, sock, tun);
  tunWriter = nullptr;
}

void stopServing() {
  quitting = true;
  wake();
}

std::optional<std::string> controlCommand(const Json::Value& cmd) {
  const std::string name = cmd.get("cmd", "").asString();
  if (name == "drop_probes" || name == "silent" || name == "split" || name == "drop_renewal_messages") {
    (name == "drop_probes" ? dropProbes : name == "silent" ? silent : name == "split" ? split : dropRenewalMessages) =
        cmd.get("on", true).asBool();
    return "";
  }
  if (name == "loss") {
    lossPercent = std::clamp(cmd.get("percent", 0).asInt(), 0, 100);
    return "";
  }
  if (name == "coalesce") {
    coalesceCount = cmd.get("count", 4).asInt();
    return "";
  }
  if (name == "stall_tun") {
    stallTunUntilMs = nowMs() + static_cast<uint64_t>(std::max(0, cmd.get("ms", 1000).asInt()));
    return "";
  }
  if (name == "stats") {
    Json::Value v;
    v["payloads_in"] = static_cast<Json::UInt64>(payloadsIn);
    v["payloads_out"] = static_cast<Json::UInt64>(payloadsOut);
    v["probes"] = static_cast<Json::UInt64>(probes);
    v["dropped"] = static_cast<Json::UInt64>(dropped);
    v["records_in"] = static_cast<Json::UInt64>(recordsIn);
    v["records_out"] = static_cast<Json::UInt64>(recordsOut);
    v["send_failed"] = static_cast<Json::UInt64>(sendFailed);
    v["held_back"] = static_cast<Json::UInt64>(heldBack);
    v["tun_dropped"] = static_cast<Json::UInt64>(tunDropped);
    v["key_updates_sent"] = static_cast<Json::UInt64>(keyUpdatesSent);
    v["key_updates_received"] = static_cast<Json::UInt64>(keyUpdatesReceived);
    recordEvent("stats", v);
    return "";
  }
  // Packets to send: the session thread runs them and answers.
  std::lock_guard lock(commandMutex);
  commands.push_back(cmd);
  wake();
  return std::nullopt;
}
