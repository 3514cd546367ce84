// What the DTLS and TLS channels share: socket I/O that ends when the channel stops and never
// raises SIGPIPE, one lock around every use of the SSL object (the channel reader and the send
// worker use it from two threads), bounded handshakes on fresh sessions, and the check that the
// peer certificate names the access point.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/TransportNs.h"

// What the I/O callbacks of one SSL object use. Lives as long as the SSL object.
struct ChannelSocket {
  int sock = -1;
  int stopFd = -1;        // eventfd: readable once the channel is stopping
  bool datagram = false;  // DTLS over UDP
  // Handshake deadline (monotonic ms); 0 once the handshake is over. During the handshake the
  // callbacks wait (bounded by it); afterwards they never block, so that the SSL lock is never
  // held while waiting for the network.
  std::atomic<uint64_t> handshakeDeadline{0};
  // Serialises every call on the SSL object.
  std::mutex sslMutex;
  // Set with the eventfd by requestStop: checked on every receive, where a poll would cost a
  // system call per packet.
  std::atomic<bool> stopRequested{false};
  // Whether more records are queued behind the one being sent: they then leave in as few segments
  // (stream) or system calls (datagram) as the kernel can make of them.
  bool (*moreQueued)() = nullptr;
  // Datagrams written while more records were queued (DTLS after the handshake): they leave
  // together, in one system call, with the first record written while the queue is empty.
  static constexpr int kBatchMax = 32;
  static constexpr int kBatchSlot = 2048;
  std::unique_ptr<char[]> batch;
  int batchLength[kBatchMax] = {};
  int batched = 0;
  // Whether equal-sized held datagrams go as one message cut by the kernel (UDP segmentation).
  bool segmentOffload = true;

  ChannelSocket();
  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  void requestStop();  // wakes every wait on this socket, for good
  bool stopping() const;
  // Waits until the socket is readable (or writable) or the channel stops; false once stopping.
  bool waitReady(bool forWrite, int timeoutMs = -1) const;
  // Shuts the socket down (a pending receive or send returns) without closing the descriptor.
  void shutdownSocket();
  void closeSocket();
};

uint64_t channelNowMs();

// Whether packets wait in the send worker's queue (a ChannelSocket::moreQueued).
bool channelSendQueued();

// Sends one record of an established datagram session, as the session's send callback does: held
// back while more records are queued, else sent together with those held. Returns sz when sent or
// held, or a WOLFSSL_CBIO_ERR_* code (want-write keeps the held ones for the retry).
int channelSendDatagram(ChannelSocket* io, const char* buf, int sz);

// How long one handshake attempt (a TCP connect included) may take before it counts as failed,
// and how many attempts a channel set-up makes, each on a fresh socket and session.
inline constexpr int kChannelHandshakeMs = 6000;
inline constexpr int kChannelHandshakeTries = 5;
// The largest datagram the DTLS channel sends: a full 1400-byte IP packet with its transport
// header and the record overhead fits.
inline constexpr unsigned short kDtlsMtu = 1500;
// Socket buffers of the DTLS channel: a burst of full-size datagrams at line rate must not be
// dropped while the channel reader or the send worker waits for its turn on a busy machine.
inline constexpr int kDatagramSocketBuffer = 4 << 20;
// Sizes both buffers of a datagram socket (beyond the system's default limit where allowed).
void channelSizeDatagramBuffers(int sock);

// Names the access point's certificate must carry: its address and, when known, its domains.
std::vector<std::string> channelPeerNames(const std::string& ip);

// Connects a TCP socket with a bounded wait. Returns the descriptor (non-blocking) or -1.
int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io);

// Names the peer must carry, checked at depth 0 of the chain by channelVerifyPeer. Set on the
// thread that runs the handshake.
void channelExpectPeerNames(const std::vector<std::string>& names);
int channelVerifyPeer(int preverify, WOLFSSL_X509_STORE_CTX* store);

// The reason text of a wolfSSL error code.
std::string channelErrorText(int err);

// The state and operations both channels share; DtlsClient and TlsClient add their set-up.
class SecureChannel {
 public:
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  void start() { isStarted = true; }
  bool& loop() { return isStarted; }
  // One record (DTLS) or what one read gives (TLS); null when nothing was read. Waits for data
  // outside the SSL lock and returns null at once when the channel stops.
  Transport::TransportBufferPtr read();
  // One record; a packet that cannot be sent is dropped.
  void write(const void* data, int n);
  // Ends the channel: started flag down, blocked reads and writes woken, the queue workers and the
  // channel reader awaited, then the session released. Safe to call at any time, repeatedly.
  void stop();
  // Frees the session, the context and the socket. Idempotent.
  void release();

  // The channel reader's presence, so that stop can wait for it before freeing the session; and
  // whether the last read found the session over for good (peer closed or reset).
  std::atomic<bool> readerRunning{false};
  std::atomic<bool> peerGone{false};
  // Blocks the caller until the channel stops or timeoutMs pass (used after the peer went away).
  void waitForStop(int timeoutMs);

  int sock = -1;
  sockaddr_in svrAddr{};
  bool isStarted = false;
  bool is_handshake_success = false;
  WOLFSSL* ssl = nullptr;
  WOLFSSL_CTX* ctx = nullptr;

 protected:
  SecureChannel(bool datagram, int readBufferSize);
  ~SecureChannel();

  // Steps of init shared by both channels; each failure frees what was made.
  bool setPeerAddress(const std::string& ip, int port);
  bool initLibrary();
  bool newContext(WOLFSSL_METHOD* method);
  bool loadCa();
  // Loads [0] key and [1] certificate; returns the library's result (WOLFSSL_SUCCESS or an error).
  int loadIdentity(const std::vector<Transport::TransportBufferPtr>& pair);
  void requirePeer();
  // Up to kChannelHandshakeTries handshakes, each on a new socket (openSocket returns it or -1)
  // and a new session; logs "<tag> connect success" / "<tag> connect failed err = ...".
  bool handshake(const char* tag, const std::function<int()>& openSocket);
  bool failInit();

  std::unique_ptr<ChannelSocket> io;

 private:
  const bool datagram_;
  const int readBufferSize_;
  bool libraryInitialised_ = false;
};
