// edge-transport-server: the access point's side of the tunnel transport, for the tests.
//
// Serves one client at a time over DTLS 1.3 (--proto udp) or TLS 1.3 (--proto tcp) with the test
// PKI, requiring a client certificate from the test CA. Checks every packet's 16-byte header,
// answers heartbeat probes, writes payloads into its own TUN device and sends back what that device
// reads, so that real traffic crosses the tunnel. Speaks the local access service's line protocol:
// "READY <port>", "RECORD <json>", one JSON command per line on standard input answered with
// "ACK <id>" / "NAK <id> <reason>"; ends when standard input closes.
//
// Commands ({"cmd": ...}): "disconnect", "bad_token", "bad_length", "foreign_magic",
// "foreign_address" (send one such packet), "reset" (drop a TCP client with a reset), "drop_probes" / "silent" / "split" ({"on": bool}),
// "coalesce" ({"count": N}, 0 or 1 = off), "loss" ({"percent": P}: drop that share of the transport
// packets of a DTLS session, both ways), "stall_tun" ({"ms": N}: the TUN writer pauses, as a busy
// device would), "stats".
//
// Like the client, over DTLS it sends at most RecordHoldBack::kMaxUnconfirmed records beyond the last
// one the client is known to have received (its answers to the client's probes are the markers, and
// each probe names the newest answer that reached the client): payloads beyond that are dropped
// unencrypted and counted ("stats": held_back), so that a long outage never leaves the client unable
// to place its records. --no-hold-back sends regardless, as an access point that does not do this.
//
// Like the client, it renews its sending keys after --key-update-records records (and hourly), and
// counts the renewals of the client's keys it sees ("stats": key_updates_sent, key_updates_received).
// A packet it cannot send is counted ("send_failed") and its first failure of a session recorded; a
// TUN writer that falls behind drops the client's packets and counts them ("tun_dropped").
//
// A session's work runs on threads of its own, named for the profile (bench/thread_profile.sh):
// "ap-receive" takes the client's datagrams from the socket (DTLS), "ap-session" decrypts and checks
// them in the order received and runs the commands, "ap-tun-writer" writes the client's packets to
// the device in that order, and "ap-send" reads the device, encrypts and sends. The queues between
// them are bounded: what does not fit waits in the socket or is dropped, as on a real access point.
//
// Over DTLS the payloads travel in the delivery mode given by --redundancy (none, fec, kcp, kcp+fec;
// groups of --fec-source / --fec-repair symbols), as the client's connection record names it.
// --loss sets the "loss" command's share from the start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/config.h"
#include "dataplane/record_hold_back.h"
#include "dataplane/tls_record_scan.h"
#include "dataplane/tun_offload.h"
#include "support/line_protocol.h"
#include "transport_server/datagram_burst.h"
#include "transport_server/datagram_receiver.h"
#include "transport_server/dtls_io.h"
#include "transport_server/now_ms.h"
#include "transport_server/options.h"
#include "transport_server/peer_delivery.h"
#include "transport_server/secure_channel.h"
#include "transport_server/session_lock.h"
#include "transport_server/stream_receiver.h"
#include "transport_server/tls_io.h"
#include "transport_server/tun_device.h"
#include "transport_server/tun_writer.h"

// The client's log, which the client's code compiled in here writes to: none in this program.
log4cpp::Category* logger = nullptr;

Options opt;

namespace {

std::atomic<bool> quitting{false};
int wakeFd = -1;

std::atomic<bool> dropProbes{false}, silent{false}, split{false};
std::atomic<int> coalesceCount{0};
std::atomic<int> lossPercent{0};
std::atomic<uint64_t> dropped{0};
std::atomic<uint64_t> payloadsIn{0}, payloadsOut{0}, probes{0};
std::atomic<uint64_t> recordsIn{0}, recordsOut{0}, sendFailed{0}, tunDropped{0}, heldBack{0};
std::atomic<uint64_t> keyUpdatesSent{0}, keyUpdatesReceived{0};
std::atomic<uint64_t> stallTunUntilMs{0};

std::mutex commandMutex;
std::deque<Json::Value> commands;

using edge_test::line::answer;
using edge_test::line::recordEvent;

TunWriter* tunWriter = nullptr;

void wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

// ---- framing ----

constexpr int kHeader = 16;

uint32_t ipBytes(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;  // network order
}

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

// ---- one session ----

class Session {
 public:
  Session(WOLFSSL* ssl, int sock, bool datagram, int tun, UdpIo* udp, TcpIo* tcp)
      : ssl_(ssl), sock_(sock), datagram_(datagram), tun_(tun), udp_(udp), keysSinceMs_(nowMs()), tcp_(tcp),
        delivery_(datagram ? opt.redundancy : PeerDelivery::Mode::None, opt.fecSource, opt.fecRepair,
                  ntohl(ipBytes(opt.clientIp)),
                  [this](const char* d, size_t n) { sendPacket(2, d, n); },
                  [](const char* d, size_t n) { tunWriter->write(d, n); }) {}

  // Whether the loss command takes this transport packet (DTLS sessions only).
  bool lost() {
    const int percent = lossPercent.load();
    if (!datagram_ || percent <= 0) return false;
    if (static_cast<int>(random_() % 100) >= percent) return false;
    ++dropped;
    return true;
  }

  // Writes one buffer (waiting while the socket is full). False when the session is gone; a failure
  // is counted, and the session's first one recorded.
  bool write(const std::vector<char>& data) {
    if (data.empty()) return true;
    const uint64_t deadline = nowMs() + 10000;
    for (;;) {
      const int rc = wolfSSL_write(ssl_, data.data(), static_cast<int>(data.size()));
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
  void sendsFailed(int n, const std::string& error, size_t bytes) {
    if (n <= 0) return;
    sendFailed += static_cast<uint64_t>(n);
    if (sendFailureRecorded_) return;
    sendFailureRecorded_ = true;
    Json::Value v;
    v["error"] = error;
    v["bytes"] = static_cast<Json::UInt64>(bytes);
    recordEvent("send_failed", v);
  }

  // The session's keys, as the client looks after its own: renewed after the record count or
  // hourly; a DTLS renewal that waits for its acknowledgement sent again each second.
  void renewKeys(const char* why) {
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
    ++keyUpdatesSent;
    Json::Value v;
    v["why"] = why;
    recordEvent("key_update_sent", v);
  }
  void lookAfterKeys() {
    const uint64_t now = nowMs();
    if (datagram_) {
      if (!wolfSSL_dtls13_has_pending_msg(ssl_)) {
        pendingSinceMs_ = 0;
      } else if (pendingSinceMs_ == 0) {
        pendingSinceMs_ = now;
      } else if (now - pendingSinceMs_ >= 1000) {
        pendingSinceMs_ = now;
        if (wolfSSL_dtls_get_current_timeout(ssl_) < 8) (void)wolfSSL_dtls_got_timeout(ssl_);
      }
    }
    if (now - keysSinceMs_ >= 3600 * 1000) renewKeys("time");
  }
  // After each record read: counts it, and the client's renewal it shows (a newer epoch in DTLS's
  // short header; a record number that starts again in TLS).
  void recordRead() {
    ++recordsIn;
    bool renewed = false;
    if (udp_ != nullptr) {
      if (udp_->handedEpochBits == ((peerEpochBits_ + 1) & 0x03)) {
        peerEpochBits_ = udp_->handedEpochBits;
        renewed = true;
      }
    } else if (tcp_ != nullptr && tcp_->scan.keyUpdates() != peerKeyUpdates_) {
      keyUpdatesReceived += tcp_->scan.keyUpdates() - peerKeyUpdates_;
      peerKeyUpdates_ = tcp_->scan.keyUpdates();
      recordEvent("key_update_received");
      return;
    }
    if (!renewed) return;
    ++keyUpdatesReceived;
    recordEvent("key_update_received");
  }

  bool sendPacket(char type, const char* payload, size_t n) {
    // A payload beyond what the client confirmed is dropped before it takes a record number.
    if (type == 2 && datagram_ && opt.holdBack && !holdBack_.admitData()) {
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

  // A packet read from the TUN device, on its way to the client.
  bool fromTun(const char* d, size_t n) {
    ++payloadsOut;
    const int batch = coalesceCount.load();
    if (datagram_) {
      delivery_.fromTun(d, n);
      return true;
    }
    if (batch <= 1) return sendPacket(2, d, n);
    if (silent) return true;
    std::vector<char> p = frame(2, d, n);
    held_.insert(held_.end(), p.begin(), p.end());
    if (++heldCount_ == 1) heldSince_ = nowMs();
    return heldCount_ >= batch ? flushHeld() : true;
  }

  bool flushHeld() {
    if (heldCount_ == 0) return true;
    std::vector<char> all;
    all.swap(held_);
    heldCount_ = 0;
    return write(all);  // several packets in one write
  }

  bool heldTooLong() const { return heldCount_ > 0 && nowMs() - heldSince_ > 300; }

  // After a burst of device reads, and on every pass of the session loop: returns how long the
  // session may wait for its sockets.
  void endOfBurst() { delivery_.endOfBurst(); }
  // After a run of records from the client (or a turn of one).
  void endOfReads() { delivery_.endOfReads(); }
  int tick() { return delivery_.tick(); }

  void fromClient(const char* d, size_t n) {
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
    if (type == 4) {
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
        sendPacket(5, reply, sizeof reply);
        if (recordsOut != before) holdBack_.markerSent(slot);
      }
    } else if (type == 2) {
      ++payloadsIn;
      delivery_.fromClient(payload, payloadLength);
    } else {
      Json::Value v;
      v["type"] = type;
      recordEvent("packet", v);
    }
  }

  // Feeds bytes read from the channel; TLS reads are a stream that may cut packets anywhere. Whole
  // packets are taken where they lie; only what a read cuts waits in stream_ for the rest.
  void received(const char* d, size_t n) {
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

  // Runs a test command against the client; returns a NAK reason or "".
  std::string command(const std::string& name) {
    char ip[20] = {0};
    ip[0] = 0x45;  // a harmless IPv4-looking payload
    if (name == "disconnect") return sendPacket(3, nullptr, 0) ? "" : "write failed";
    if (name == "reset") {
      // Drop the connection with a reset instead of a close: no close_notify, no FIN.
      if (datagram_) return "tcp only";
      linger hard{1, 0};
      ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      resetRequested = true;
      return "";
    }
    std::vector<char> p = frame(2, ip, sizeof ip);
    if (name == "bad_token") p[8] = static_cast<char>(p[8] ^ 0x5a);
    else if (name == "bad_length") p[15] = static_cast<char>(p[15] + 1);
    else if (name == "foreign_magic") p[0] = 'X';
    else if (name == "foreign_address") p[7] = static_cast<char>(p[7] ^ 0x01);
    else return "unknown command";
    return write(p) ? "" : "write failed";
  }

  bool resetRequested = false;
  // Every use of the session (and of its SSL object) is under this lock: the session thread reads
  // and decrypts, the sender encrypts what the device reads.
  SessionLock lock;

 private:
  WOLFSSL* ssl_;
  int sock_;
  bool datagram_;
  int tun_;
  UdpIo* udp_;
  uint64_t recordsUnderKey_ = 0;
  uint64_t keysSinceMs_;
  uint64_t pendingSinceMs_ = 0;
  uint8_t peerEpochBits_ = 3;  // the application epoch's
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

// ---- server ----

void drainWake() {
  uint64_t v;
  (void)!::read(wakeFd, &v, sizeof v);
}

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

// On the session thread, every kRecordsPerTurn records of one run of reads lets a waiting sender
// have the lock (SessionLock::letSenderIn). Handing it over costs the session thread a wait for the
// sender's burst, so it happens only that often (and whenever the reads end); meanwhile the
// sender's replies wait.
constexpr int kRecordsPerTurn = 64;

// Sends what the device reads to the client, on a thread of its own ("ap-send"): reads a burst
// from the device and encrypts it under the session's lock; the records are held and leave
// together, over DTLS in one burst of datagrams (UdpIo::burst), over TLS in one send (TcpIo::held).
// Ends with the session, within one wait.
class SessionSender {
 public:
  SessionSender(Session& s, int tun, UdpIo* udp, TcpIo* tcp)
      : s_(s), tun_(tun), udp_(udp), tcp_(tcp), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
  ~SessionSender() {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
  }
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

  // Over TLS a stream cut the tests ask for (split) must reach the wire as two writes: no holding.
  void hold(bool on) {
    if (udp_ != nullptr) udp_->holding = on;
    if (tcp_ != nullptr) tcp_->holding = on && !split.load();
  }

  void run() {
    pthread_setname_np(pthread_self(), "ap-send");
    std::vector<char> buf(kBurstBytes);
    std::vector<char> packet(65536);
    for (;;) {
      pollfd fds[2] = {{tun_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      ::poll(fds, 2, kWaitMs);
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      // The burst's reads first, then the session's lock once for all of them.
      size_t used = 0;
      int reads = 0;
      while (reads < kReadsPerBurst && buf.size() - used >= sizeof(size_t) + kTunOffloadReadSize) {
        const ssize_t r = ::read(tun_, buf.data() + used + sizeof(size_t), kTunOffloadReadSize);
        if (r <= 0) break;
        const size_t n = static_cast<size_t>(r);
        std::memcpy(buf.data() + used, &n, sizeof n);
        used += sizeof n + n;
        ++reads;
      }
      bool ok = true;
      std::unique_lock lock = s_.lock.lockForSender();
      hold(true);
      for (size_t at = 0; at < used && ok;) {
        size_t r = 0;
        std::memcpy(&r, buf.data() + at, sizeof r);
        // A read may stand for a train of TCP segments: each goes on as the packet it stands for.
        const TunOffloadRead packets(buf.data() + at + sizeof r, r);
        at += sizeof r + r;
        for (int k = 0; k < packets.packets() && ok; ++k) {
          const int n = packets.packet(k, packet.data(), packet.size());
          if (n < 1 || (static_cast<unsigned char>(packet[0]) >> 4) != 4) continue;
          ok = s_.fromTun(packet.data(), static_cast<size_t>(n));
        }
      }
      s_.endOfBurst();
      hold(false);
      if (udp_ != nullptr) {
        udp_->burst->flush();
        int error = 0;
        const int lost = udp_->burst->takeFailed(&error);
        if (lost > 0) s_.sendsFailed(lost, std::string("sendmmsg: ") + std::strerror(error), 0);
      }
      if (tcp_ != nullptr && !tcp_->held.empty()) {
        const size_t bytes = tcp_->held.size();
        if (!tcp_->flush()) {
          s_.sendsFailed(1, std::string("send: ") + std::strerror(errno), bytes);
          ok = false;
        }
      }
      if (!ok) {
        recordEvent("write_failed");
        failed_.store(true);
        wake();
        return;
      }
    }
  }

  Session& s_;
  const int tun_;
  UdpIo* const udp_;
  TcpIo* const tcp_;
  const int stopFd_;
  std::atomic<bool> failed_{false};
  std::thread thread_;  // last: it runs on the members above
};

// Serves one client until it leaves, fails, or another client replaces it. Returns the socket of a
// replacing TCP client (or -1). The session's work is spread over threads where order allows: over
// DTLS a receiver takes the datagrams from the socket (DatagramReceiver), this thread decrypts
// them in the order received and checks them, the TUN writer writes them to the device in that
// order, and the sender encrypts and sends what the device reads (SessionSender). Every use of the
// SSL object is under the session's lock.
int serve(WOLFSSL* ssl, int sock, bool datagram, int tun, int listenFd, UdpIo* udp, TcpIo* tcp, bool* reset) {
  Session s(ssl, sock, datagram, tun, udp, tcp);
  std::optional<DatagramReceiver> datagrams;
  std::optional<StreamReceiver> stream;
  DatagramBurst burst(sock);
  if (udp != nullptr) {
    datagrams.emplace(sock);
    burst.setPeer(udp->peer);
    std::lock_guard lock(s.lock.mutex);
    udp->receiver = &*datagrams;
    udp->burst = &burst;
  }
  if (tcp != nullptr) {
    stream.emplace(sock);
    std::lock_guard lock(s.lock.mutex);
    tcp->receiver = &*stream;
  }
  // The receivers and the burst end with this session; the sender, declared after this, ends first.
  struct Forget {
    UdpIo* udp;
    TcpIo* tcp;
    ~Forget() {
      if (udp != nullptr) udp->restart();
      if (tcp != nullptr) {
        tcp->receiver = nullptr;
        tcp->current = nullptr;
      }
    }
  } forget{udp, tcp};
  const int readyFd = datagrams ? datagrams->readyFd() : stream->readyFd();
  auto drainReady = [&] { datagrams ? datagrams->drainReady() : stream->drainReady(); };
  SessionSender sender(s, tun, udp, tcp);
  std::vector<char> buf(kTunOffloadReadSize);
  bool readNow = true;  // what the handshake's last receive left is read at once
  for (;;) {
    if (quitting || sender.failed()) return -1;
    int waitMs = 0;
    {
      std::lock_guard lock(s.lock.mutex);
      waitMs = s.tick();
    }
    pollfd fds[3] = {{readyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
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
      drainReady();  // before the batches are taken: none waits unseen
      tunWriter->startRun(TunWriter::nowUs());
      for (int records = 1;; ++records) {
        // Straight into the device writer's next slot while it has one: a payload is not copied again.
        char* room = tunWriter->room();
        char* into = room != nullptr ? room : buf.data();
        const int size = room != nullptr ? static_cast<int>(TunWriter::kSlotBytes) : datagram ? 2048 : static_cast<int>(buf.size());
        if (udp != nullptr) udp->sessionMessages = true;
        const int r = wolfSSL_read(ssl, into, size);
        if (udp != nullptr) udp->sessionMessages = false;
        if (r > 0) {
          s.recordRead();
          s.received(into, static_cast<size_t>(r));
          if (records % kRecordsPerTurn == 0) {
            s.endOfReads();
            tunWriter->endRun();  // the writer works while the sender has its turn
            s.lock.letSenderIn(lock);
          }
          continue;
        }
        tunWriter->endRun();
        const int err = wolfSSL_get_error(ssl, r);
        if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) {
          s.endOfReads();
          break;
        }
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
      wolfSSL_dtls_set_timeout_max(ssl, 8);  // room for resending a key update (see lookAfterKeys)
      wolfSSL_dtls13_set_send_more_acks(ssl, 1);  // a key update sent again is acknowledged again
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

bool parseArgs(int argc, char** argv) {
  auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  auto number = [](int& field) { return [&field](const std::string& v) { field = std::stoi(v); }; };
  const bool ok = edge_test::line::parseOptions(
      argc, argv,
      {{"--proto", text(opt.proto)}, {"--host", text(opt.host)}, {"--port", number(opt.port)},
       {"--pki", text(opt.pki)}, {"--cert", text(opt.cert)}, {"--key", text(opt.key)}, {"--tun", text(opt.tun)},
       {"--server-ip", text(opt.serverIp)}, {"--client-ip", text(opt.clientIp)}, {"--prefix", number(opt.prefix)},
       {"--redundancy", [](const std::string& v) {
          if (!PeerDelivery::parseMode(v, &opt.redundancy)) throw std::invalid_argument("redundancy");
        }},
       {"--fec-source", number(opt.fecSource)}, {"--fec-repair", number(opt.fecRepair)},
       {"--key-update-records", [](const std::string& v) { opt.keyUpdateRecords = std::max(1LL, std::stoll(v)); }},
       {"--tun-mtu", number(opt.tunMtu)},
       {"--loss", [](const std::string& v) { lossPercent = std::clamp(std::stoi(v), 0, 100); }},
       {"--token", [](const std::string& hex) {
          if (hex.size() != 8) throw std::invalid_argument("token");
          for (int k = 0; k < 4; ++k) opt.token[k] = static_cast<unsigned char>(std::stoul(hex.substr(k * 2, 2), nullptr, 16));
        }}},
      {{"--no-hold-back", [] { opt.holdBack = false; }}});
  opt.serverAddr = ipBytes(opt.serverIp);
  opt.clientAddr = ipBytes(opt.clientIp);
  return ok && (opt.proto == "udp" || opt.proto == "tcp") && !opt.serverIp.empty() && !opt.clientIp.empty();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!parseArgs(argc, argv)) {
    std::fprintf(stderr,
                 "usage: edge-transport-server --proto udp|tcp --host IP --port N --pki DIR [--cert F --key F] "
                 "--tun NAME --server-ip A --client-ip A --prefix N --token HEX8 "
                 "[--redundancy none|fec|kcp|kcp+fec --fec-source N --fec-repair N] [--loss PERCENT] "
                 "[--key-update-records N] [--tun-mtu N] [--no-hold-back]\n");
    return 2;
  }
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int tun = openTun(opt);
  if (tun < 0) {
    std::fprintf(stderr, "cannot set up the TUN device %s\n", opt.tun.c_str());
    return 1;
  }
  wolfSSL_Init();
  WOLFSSL_CTX* ctx = makeContext(opt);
  if (ctx == nullptr) {
    std::fprintf(stderr, "cannot load the certificates from %s\n", opt.pki.c_str());
    return 1;
  }
  const bool udp = opt.proto == "udp";
  const int sock = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (udp) {
    // Bursts wait in the socket rather than being dropped while the receiver's queue is full or
    // its thread waits for a processor on a busy machine.
    const int size = 16 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    // A client's segmented send arrives as one receive (where the kernel can keep it whole).
    (void)::setsockopt(sock, SOL_UDP, UDP_GRO, &yes, sizeof yes);
  } else {
    // Accepted sockets inherit it: each packet leaves when written, as a tunnel's must.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(opt.port));
  inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (!udp && ::listen(sock, 8) != 0)) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);

  tunWriter = new TunWriter(tun, tunDropped, stallTunUntilMs);
  std::thread server([&] {
    pthread_setname_np(pthread_self(), "ap-session");
    udp ? serveUdp(ctx, sock, tun) : serveTcp(ctx, sock, tun);
  });
  edge_test::line::emit("READY " + std::to_string(ntohs(addr.sin_port)));

  edge_test::line::serveCommands([](const Json::Value& cmd) -> std::optional<std::string> {
    const std::string name = cmd.get("cmd", "").asString();
    if (name == "drop_probes" || name == "silent" || name == "split") {
      (name == "drop_probes" ? dropProbes : name == "silent" ? silent : split) = cmd.get("on", true).asBool();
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
  });
  quitting = true;
  wake();
  server.join();
  delete tunWriter;
  wolfSSL_CTX_free(ctx);
  wolfSSL_Cleanup();
  ::close(sock);
  ::close(tun);
  return 0;
}
