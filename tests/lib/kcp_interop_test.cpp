// Our KCP engine against another, independently written KCP (kcp-go, inside Debian's kcptun server),
// over loopback UDP with datagrams lost both ways: a byte stream sent through the server's stream
// multiplexer to an echo server comes back whole and in order.
//
// kcptun frames each datagram as 16 bytes of nonce and the CRC-32 of the rest (cipher "none", no FEC),
// then KCP segments; inside the KCP stream it speaks smux version 1 (8-byte frame header: version,
// command, length u16 LE, stream id u32 LE).
#include "ikcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so the server inherits this process's environment.
extern char** environ;

namespace {

constexpr const char* kServer = "kcptun-server";

// An unset PATH or empty entries find nothing, so the test is skipped rather than failing at
// spawn.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}
constexpr size_t kCryptHeader = 20;  // nonce 16 + CRC-32 4

// Byte-at-a-time reflected CRC-32 with all-ones start and final XOR; the table is built once on
// the first call. It must match the checksum kcptun checks after the nonce.
uint32_t crc32(const char* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ static_cast<uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// KCP clocks are 32 bits, so the count is truncated; callers compare signed differences, which
// stay right across wraparound.
uint32_t monotonicMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A TCP echo server on loopback for one connection.
class EchoServer {
 public:
  // Binding port 0 lets the kernel choose, and getsockname reads the port back. The thread accepts
  // one connection and writes back every byte read, looping on short writes, until the peer
  // closes.
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char buf[16384];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = write(c, buf + off, n - off);
          if (w <= 0) break;
          off += w;
        }
      close(c);
    });
  }
  ~EchoServer() {
    // Shutting the listener down wakes a thread still waiting in accept, so join can return.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port = 0;

 private:
  int listener_;
  std::thread thread_;
};

// Binds port 0 to learn a free UDP port, then closes the socket so the server can bind it.
uint16_t freeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Our end: the KCP engine on a connected UDP socket, losing every tenth datagram each way.
struct Client {
  // The engine's user pointer is this object, which lets the output callback reach send; the
  // socket is connected and non-blocking, so send and recv reach only the server and recv never
  // waits.
  Client(uint16_t port, uint32_t conv) : kcp(ikcp_create(conv, this)) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
      return static_cast<Client*>(user)->send(buf, len);
    });
  }
  ~Client() {
    ikcp_release(kcp);
    close(fd);
  }

  // Every tenth outgoing datagram is dropped; the rest get 16 random nonce bytes and the CRC-32 of
  // the KCP data in little-endian order before the data.
  int send(const char* buf, int len) {
    if (++sent % 10 == 0) return 0;
    std::string d(kCryptHeader, '\0');
    for (size_t i = 0; i < 16; ++i) d[i] = static_cast<char>(rng());
    const uint32_t crc = crc32(buf, len);
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<char>(crc >> (8 * i));
    d.append(buf, len);
    ::send(fd, d.data(), d.size(), 0);
    return 0;
  }

  // Feeds every waiting datagram to the engine.
  void receive() {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      // Every tenth arriving datagram is discarded, so loss happens toward the client too.
      if (++received % 10 == 0) continue;
      // A kept datagram must hold the 20-byte header and at least one KCP segment header.
      ASSERT_GE(static_cast<size_t>(n), kCryptHeader + IKCP_OVERHEAD);
      uint32_t crc = 0;
      // The CRC is read little-endian, the order the sender writes it.
      for (int i = 3; i >= 0; --i) crc = (crc << 8) | static_cast<uint8_t>(buf[16 + i]);
      ASSERT_EQ(crc, crc32(buf + kCryptHeader, n - kCryptHeader));
      EXPECT_EQ(ikcp_input(kcp, buf + kCryptHeader, static_cast<long>(n - kCryptHeader)), 0);
    }
  }

  ikcpcb* kcp;
  int fd;
  // A fixed seed gives the same nonces on every run.
  std::mt19937 rng{5};
  unsigned sent = 0, received = 0;
};

// Data above 65535 bytes would not fit the two-byte length; frames here carry 4 KiB.
std::string smuxFrame(uint8_t cmd, uint32_t sid, const std::string& data = "") {
  std::string f;
  f.push_back(1);
  f.push_back(static_cast<char>(cmd));
  f.push_back(static_cast<char>(data.size() & 0xff));
  f.push_back(static_cast<char>(data.size() >> 8));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(sid >> (8 * i)));
  return f + data;
}

class KcptunServer {
 public:
  // Encryption, compression and both FEC shard counts are off, and smux version 1 and MTU 1400 are
  // set, to match the client's framing. Stdout goes to a log file and stderr is duplicated onto
  // it, so log() can show why a run failed.
  KcptunServer(uint16_t listen, uint16_t target) : log_(testing::TempDir() + "kcptun-server.log") {
    const std::vector<std::string> args = {kServer, "--listen", "127.0.0.1:" + std::to_string(listen),
                                           "--target", "127.0.0.1:" + std::to_string(target),
                                           "--crypt", "none", "--nocomp", "--ds", "0", "--ps", "0",
                                           "--mode", "fast", "--mtu", "1400", "--smuxver", "1"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A failed spawn leaves pid_ at -1, which running() reports and the destructor skips.
    if (posix_spawnp(&pid_, kServer, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~KcptunServer() {
    if (pid_ > 0) {
      // SIGTERM then waitpid reaps the child, so no server outlives the test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST(KcpInterop, StreamThroughKcptunComesBackWholeDespiteLoss) {
  if (!onPath(kServer)) GTEST_SKIP() << kServer << " not installed (Debian package kcptun)";
  EchoServer echo;
  const uint16_t port = freeUdpPort();
  KcptunServer server(port, echo.port);
  ASSERT_TRUE(server.running());

  Client client(port, 0x5eed1234);
  // Nodelay on, a 10 ms interval, fast resend after 2 skipped acks and congestion control off;
  // windows of 1024 segments each way.
  ikcp_nodelay(client.kcp, 1, 10, 2, 1);
  ikcp_wndsize(client.kcp, 1024, 1024);
  // Stream mode lets KCP merge and split sends, matching the byte stream smux reads.
  client.kcp->stream = 1;

  // Stream 1 opened, then 256 KiB of data in smux frames of 4 KiB.
  std::string payload(256 * 1024, '\0');
  std::mt19937 rng(9);
  for (auto& c : payload) c = static_cast<char>(rng());
  std::string outgoing = smuxFrame(0 /* SYN */, 1);
  for (size_t off = 0; off < payload.size(); off += 4096) outgoing += smuxFrame(2 /* PSH */, 1, payload.substr(off, 4096));

  size_t queued = 0;
  std::string stream, echoed;
  const uint32_t deadline = monotonicMs() + 30000;
  while (echoed.size() < payload.size() && static_cast<int32_t>(deadline - monotonicMs()) > 0) {
    // Keeps fewer than 512 segments waiting to send, so the payload feeds in as the window drains;
    // each call passes at most 64 KiB.
    while (queued < outgoing.size() && ikcp_waitsnd(client.kcp) < 512) {
      const int n = ikcp_send(client.kcp, outgoing.data() + queued, static_cast<int>(std::min<size_t>(outgoing.size() - queued, 65536)));
      ASSERT_GT(n, 0);
      queued += n;
    }
    pollfd p{client.fd, POLLIN, 0};
    // Waits up to 5 ms for datagrams, which also paces the update calls.
    poll(&p, 1, 5);
    client.receive();
    // ASSERT inside receive returns only from receive, so its fatal failure is checked here.
    if (HasFatalFailure()) break;
    // Drives acks, retransmission and flushing of queued segments with the current time.
    ikcp_update(client.kcp, monotonicMs());

    char buf[4096];
    for (int n; (n = ikcp_recv(client.kcp, buf, sizeof buf)) > 0;) stream.append(buf, n);
    // Take whole smux frames; keep the data of stream 1 (the server also sends keep-alives).
    while (stream.size() >= 8) {
      ASSERT_EQ(stream[0], 1) << "smux version";
      // Length from bytes 2 and 3, little-endian; a partial frame waits for more data.
      const size_t len = static_cast<uint8_t>(stream[2]) | static_cast<uint8_t>(stream[3]) << 8;
      if (stream.size() < 8 + len) break;
      // Command 2 is PSH, the only frame whose data is kept.
      if (stream[1] == 2) echoed.append(stream, 8, len);
      stream.erase(0, 8 + len);
    }
    // Each pass checks the echoed prefix so far, so the test stops at the first divergence.
    ASSERT_TRUE(echoed.compare(0, echoed.size(), payload, 0, echoed.size()) == 0) << "echo differs";
  }
  EXPECT_EQ(echoed.size(), payload.size()) << "kcptun-server log:\n" << server.log();
  // Adding 0u makes the field unsigned, so both sides compare as the same type.
  EXPECT_GT(client.kcp->xmit + 0u, 0u);  // the losses were repaired by retransmission
}

}  // namespace
