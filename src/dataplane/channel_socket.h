// The socket of one channel session as its I/O callbacks see it: I/O that ends when the channel
// stops and never raises SIGPIPE, one lock around every use of the SSL object (the channel reader
// and the send worker use it from two threads), and the handshake's deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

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
