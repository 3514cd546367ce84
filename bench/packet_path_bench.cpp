// The per-packet path of the tunnel, from the TUN device to the channel's socket, on this machine's
// loopback: IP packets written into a stand-in device (a SOCK_SEQPACKET socket pair, which like a
// TUN descriptor hands out one packet per read) are read by the TUN reader, queued, framed and
// sealed by the send worker and sent by the DTLS 1.3 or TLS 1.3 channel to an access point in this
// process (a wolfSSL server on 127.0.0.1 with the build's test PKI), which opens and counts them.
// The engine runs as in a connection: set up by init_transport, its workers on libuv's pool.
//
// One iteration writes one packet into the device (blocking while the reader is behind, as a
// device's queue would push back). Counters: packets through the path per second (real time), the
// engine's CPU time per packet (the process's, less this thread's and the access point's), and the
// share of the written packets the access point opened.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <uv.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/transport.h"
#include "edge_deployment.h"

namespace {

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (!in) throw std::runtime_error("cannot read " + path);
  return s.str();
}

Transport::TransportBufferPtr bufferOf(const std::string& text) {
  auto* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  return std::make_shared<TransportBuffer>(true, data, static_cast<int>(text.size()));
}

// The access point: one client, whose transport packets it opens and counts until stopped.
class LoopbackAccessPoint {
 public:
  explicit LoopbackAccessPoint(bool datagram) : datagram_(datagram) {
    const std::string pki = deployment::kPkiDir;
    ctx_ = wolfSSL_CTX_new(datagram ? wolfDTLSv1_3_server_method() : wolfTLSv1_3_server_method());
    if (ctx_ == nullptr ||
        wolfSSL_CTX_use_certificate_file(ctx_, (pki + "/server.crt").c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_use_PrivateKey_file(ctx_, (pki + "/server.key").c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
        wolfSSL_CTX_load_verify_locations(ctx_, (pki + "/ca.crt").c_str(), nullptr) != WOLFSSL_SUCCESS) {
      throw std::runtime_error("access point: cannot load the test PKI from " + pki);
    }
    wolfSSL_CTX_set_verify(ctx_, WOLFSSL_VERIFY_PEER | WOLFSSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    wolfSSL_CTX_SetIORecv(ctx_, receive);
    wolfSSL_CTX_SetIOSend(ctx_, send);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_ = ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int size = 8 << 20;
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (!datagram && ::listen(listen_, 1) != 0) ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("access point: cannot listen on the loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackAccessPoint() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    if (sock_ >= 0 && sock_ != listen_) ::close(sock_);
    ::close(listen_);
    ::close(stopFd_);
    wolfSSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  uint64_t packets() const { return packets_.load(); }
  double cpu() const {
    clockid_t clock;
    return pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) == 0 ? cpuSeconds(clock) : 0;
  }

 private:
  // Waits for the socket (false once stopped; for DTLS, false after the retransmission time-out).
  bool wait(short events, int timeoutMs) {
    pollfd fds[2] = {{sock_, events, 0}, {stopFd_, POLLIN, 0}};
    return ::poll(fds, 2, timeoutMs) > 0 && fds[1].revents == 0;
  }
  static int receive(WOLFSSL* ssl, char* buf, int sz, void* ctx) {
    auto* self = static_cast<LoopbackAccessPoint*>(ctx);
    for (;;) {
      const ssize_t n = ::recv(self->sock_, buf, static_cast<size_t>(sz), MSG_DONTWAIT);
      if (n > 0) return static_cast<int>(n);
      if (n == 0 && !self->datagram_) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      const int timeout = self->datagram_ && !wolfSSL_is_init_finished(ssl) ? wolfSSL_dtls_get_current_timeout(ssl) * 1000 : 200;
      if (!self->wait(POLLIN, timeout)) {
        if (self->stopping()) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
        if (self->datagram_ && !wolfSSL_is_init_finished(ssl)) return WOLFSSL_CBIO_ERR_TIMEOUT;
      }
    }
  }
  static int send(WOLFSSL*, char* buf, int sz, void* ctx) {
    auto* self = static_cast<LoopbackAccessPoint*>(ctx);
    for (;;) {
      const ssize_t n = ::send(self->sock_, buf, static_cast<size_t>(sz), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<int>(n);
      if (errno != EAGAIN && errno != EINTR) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      if (!self->wait(POLLOUT, 200) && self->stopping()) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
  bool stopping() const {
    pollfd p{stopFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Answers a heartbeat probe with its number, as an access point does: the engine keeps its DTLS
  // records within reach of what the answers confirm.
  static constexpr int kProbe = 4;
  static constexpr int kProbeReply = 5;
  static void answerProbe(WOLFSSL* ssl, const char* probe) {
    char reply[16 + 32] = {'J', 'q'};
    const uint16_t total = sizeof reply;
    std::memcpy(reply + 2, &total, 2);
    const unsigned char server[4] = {10, 99, 0, 1};  // the connection's serverIp
    std::memcpy(reply + 4, server, 4);
    std::memcpy(reply + 8, probe + 8, 4);  // the token
    reply[12] = static_cast<char>(kProbeReply << 4);
    reply[15] = 32;
    std::memcpy(reply + 16, probe + 16, 4);  // the probe's number
    (void)wolfSSL_write(ssl, reply, sizeof reply);
  }

  bool accept() {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    if (!datagram_) {
      sock_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return sock_ >= 0;
    }
    // The first datagram names the client: the socket is tied to it from here on.
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char probe;
    if (::recvfrom(listen_, &probe, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&peer), &len) < 0 ||
        ::connect(listen_, reinterpret_cast<sockaddr*>(&peer), len) != 0) {
      return false;
    }
    sock_ = listen_;
    return true;
  }

  void run() {
    if (!accept()) return;
    WOLFSSL* ssl = wolfSSL_new(ctx_);
    wolfSSL_SetIOReadCtx(ssl, this);
    wolfSSL_SetIOWriteCtx(ssl, this);
    if (datagram_) {
      wolfSSL_dtls_set_using_nonblock(ssl, 1);
      wolfSSL_dtls_set_mtu(ssl, 1500);
    }
    if (wolfSSL_accept(ssl) == WOLFSSL_SUCCESS) {
      std::vector<char> buf(1 << 16);
      size_t streamHeld = 0;  // TLS: bytes of an unfinished packet
      for (;;) {
        const int n = wolfSSL_read(ssl, buf.data() + (datagram_ ? 0 : streamHeld), 16384);
        if (n <= 0) break;
        if (datagram_) {
          if (n >= 20 && (static_cast<unsigned char>(buf[12]) >> 4) == kProbe) {
            answerProbe(ssl, buf.data());
          } else {
            packets_.fetch_add(1, std::memory_order_relaxed);
          }
          continue;
        }
        // Stream: count whole packets by their headers' total length.
        size_t held = streamHeld + static_cast<size_t>(n), off = 0;
        uint64_t whole = 0;
        for (;;) {
          if (held - off < 4) break;
          uint16_t total = 0;
          std::memcpy(&total, buf.data() + off + 2, 2);
          if (total < 16 || held - off < total) break;
          off += total;
          ++whole;
        }
        std::memmove(buf.data(), buf.data() + off, held - off);
        streamHeld = held - off;
        packets_.fetch_add(whole, std::memory_order_relaxed);
      }
    }
    wolfSSL_free(ssl);
  }

  const bool datagram_;
  WOLFSSL_CTX* ctx_ = nullptr;
  int listen_ = -1, sock_ = -1, stopFd_ = -1, port_ = 0;
  std::atomic<uint64_t> packets_{0};
  std::thread thread_;
};

// One connection of the engine to the access point, with the stand-in device.
class Connection {
 public:
  explicit Connection(const std::string& proto) : accessPoint_(proto == "udp") {
    const std::string pki = deployment::kPkiDir;
    std::vector<Transport::TransportBufferPtr> identity{bufferOf(readFile(pki + "/client.key")),
                                                        bufferOf(readFile(pki + "/client.crt"))};
    DtlsClient::setCertArray(identity);
    TlsClient::setCertArray(identity);
    pop.popIp = "127.0.0.1";
    pop.transportPort = static_cast<uint16_t>(accessPoint_.port());
    pop.transportProtocol = proto;
    pop.clientIp = "10.99.0.2";
    pop.serverIp = "10.99.0.1";
    pop.netmask = "255.255.255.0";
    pop.redundancyType = RED_NONE;
    std::memcpy(pop.transportToken, "\x01\x02\x03\x04", 4);
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device_) != 0) throw std::runtime_error("socketpair");
    ::fcntl(device_[0], F_SETFL, O_NONBLOCK);  // as the engine opens its device
    const int size = 4 << 20;
    ::setsockopt(device_[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    fd_tun = device_[0];
    uv_loop_init(&loop_);
    if (init_transport(&loop_) != 1) throw std::runtime_error("the channel did not come up");
  }
  ~Connection() {
    fd_tun = ::dup(device_[0]);  // the close closes the engine's descriptor
    transport_error_close(CLOSE_USER_STOP);  // on this thread, which set the connection up
    // The ended work items' completions, and the handles the close let go.
    transport_loop_closing();
    while (uv_loop_alive(&loop_)) uv_run(&loop_, UV_RUN_ONCE);
    uv_loop_close(&loop_);
    ::close(device_[0]);
    ::close(device_[1]);
  }

  // Writes one packet into the device, as the kernel routes one to it.
  void device(const std::vector<char>& packet) {
    while (::write(device_[1], packet.data(), packet.size()) < 0 && errno == EINTR) {
    }
  }
  LoopbackAccessPoint& accessPoint() { return accessPoint_; }

 private:
  LoopbackAccessPoint accessPoint_;
  int device_[2] = {-1, -1};
  uv_loop_t loop_{};
};

void tunToChannel(benchmark::State& state, const std::string& proto) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> packet(size, 'p');
  packet[0] = 0x45;  // an IPv4 header's first byte
  Connection connection(proto);
  LoopbackAccessPoint& ap = connection.accessPoint();

  const uint64_t before = ap.packets();
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double ap0 = ap.cpu();
  for (auto _ : state) connection.device(packet);
  // What is still on its way: waited for while it keeps arriving (at most 5 s).
  const uint64_t written = static_cast<uint64_t>(state.iterations());
  uint64_t seen = ap.packets();
  for (int quiet = 0; quiet < 10 && seen - before < written; ++quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t now = ap.packets();
    if (now != seen) quiet = 0;
    seen = now;
  }
  const double engine = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self0) -
                        (ap.cpu() - ap0);
  state.SetItemsProcessed(static_cast<int64_t>(written));
  state.SetBytesProcessed(static_cast<int64_t>(written * size));
  state.counters["engine_cpu_ns_per_pkt"] = engine * 1e9 / static_cast<double>(written);
  state.counters["delivered"] = static_cast<double>(seen - before) / static_cast<double>(written);
}

void BM_TunToChannel_DTLS(benchmark::State& state) { tunToChannel(state, "udp"); }
void BM_TunToChannel_TLS(benchmark::State& state) { tunToChannel(state, "tcp"); }

BENCHMARK(BM_TunToChannel_DTLS)->Arg(1400)->Arg(100)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TunToChannel_TLS)->Arg(1400)->Arg(100)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);  // the connection's long-running work items need five
  wolfSSL_Init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
