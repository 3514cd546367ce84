// edge-transport-server: the access point's side of the tunnel transport, for the tests. Reads its
// options, opens its TUN device and its socket, says "READY <port>" and serves clients until
// standard input closes. What it does, the protocol, is access_point.cpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "base/log.h"
#include "support/line_protocol.h"
#include "transport_server/access_point.h"
#include "transport_server/options.h"
#include "transport_server/secure_channel.h"
#include "transport_server/tun_device.h"

// The client's log, which the client's code compiled in here writes to: none in this program.
log4cpp::Category* logger = nullptr;

Options opt;

namespace {

uint32_t ipBytes(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;  // network order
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
      {{"--no-hold-back", [] { opt.holdBack = false; }}, {"--library-defaults", [] { opt.libraryDefaults = true; }}});
  opt.serverAddr = ipBytes(opt.serverIp);
  opt.clientAddr = ipBytes(opt.clientIp);
  return ok && (opt.proto == "udp" || opt.proto == "tcp") && !opt.serverIp.empty() && !opt.clientIp.empty();
}

// The transport's socket, bound to --host and --port (0: any); a TCP one listens.
int openSocket(bool udp, sockaddr_in* addr) {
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
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(opt.port));
  inet_pton(AF_INET, opt.host.c_str(), &addr->sin_addr);
  if (::bind(sock, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 || (!udp && ::listen(sock, 8) != 0)) {
    std::perror("bind");
    ::close(sock);
    return -1;
  }
  socklen_t len = sizeof *addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(addr), &len);
  return sock;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!parseArgs(argc, argv)) {
    std::fprintf(stderr,
                 "usage: edge-transport-server --proto udp|tcp --host IP --port N --pki DIR [--cert F --key F] "
                 "--tun NAME --server-ip A --client-ip A --prefix N --token HEX8 "
                 "[--redundancy none|fec|kcp|kcp+fec --fec-source N --fec-repair N] [--loss PERCENT] "
                 "[--key-update-records N] [--tun-mtu N] [--no-hold-back] [--library-defaults]\n");
    return 2;
  }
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
  sockaddr_in addr{};
  const int sock = openSocket(opt.proto == "udp", &addr);
  if (sock < 0) return 1;

  std::thread server([&] {
    pthread_setname_np(pthread_self(), "ap-session");
    serveClients(ctx, sock, tun);
  });
  edge_test::line::emit("READY " + std::to_string(ntohs(addr.sin_port)));
  edge_test::line::serveCommands(controlCommand);
  stopServing();
  server.join();
  wolfSSL_CTX_free(ctx);
  wolfSSL_Cleanup();
  ::close(sock);
  ::close(tun);
  return 0;
}
