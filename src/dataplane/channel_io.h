// Socket I/O under the DTLS and TLS channels: reads that end when the channel stops, writes that
// never raise SIGPIPE, bounded handshakes, and the check that the peer certificate names the
// access point.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

// What the I/O callbacks of one SSL object use. Lives as long as the SSL object.
struct ChannelSocket {
  int sock = -1;
  int stopFd = -1;        // eventfd: readable once the channel is stopping
  bool datagram = false;  // DTLS over UDP
  // Handshake deadline (monotonic ms); 0 once the handshake is over.
  std::atomic<uint64_t> handshakeDeadline{0};

  ChannelSocket();
  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  void requestStop();   // wakes every blocked read on this socket
  void clearStop();
  bool stopping() const;
  // Shuts the socket down (a blocked receive or send returns) without closing the descriptor.
  void shutdownSocket();
  void closeSocket();
};

uint64_t channelNowMs();

// How long one handshake attempt (a TCP connect included) may take before it counts as failed,
// and how many attempts a channel set-up makes, each on a fresh socket and session.
inline constexpr int kChannelHandshakeMs = 6000;
inline constexpr int kChannelHandshakeTries = 5;
// The largest datagram the DTLS channel sends: a full 1400-byte IP packet with its transport
// header and the record overhead fits.
inline constexpr unsigned short kDtlsMtu = 1500;

// Names the access point's certificate must carry: its address and, when known, its domains.
std::vector<std::string> channelPeerNames(const std::string& ip);

// Installs the callbacks on a context; each SSL object then gets its ChannelSocket as I/O context.
void channelInstallIo(WOLFSSL_CTX* ctx);
void channelAttach(WOLFSSL* ssl, ChannelSocket* io);

// Connects a TCP socket with a bounded wait. Returns the descriptor or -1.
int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io);

// Names the peer must carry (its address, and domains where known); checked at depth 0 of the
// certificate chain by channelVerifyPeer. Set on the thread that runs the handshake.
void channelExpectPeerNames(const std::vector<std::string>& names);
int channelVerifyPeer(int preverify, WOLFSSL_X509_STORE_CTX* store);

// The reason text of a wolfSSL error code.
std::string channelErrorText(int err);
