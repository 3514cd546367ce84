// The socket of one channel session as its I/O callbacks see it: I/O that ends when the channel
// stops and never raises SIGPIPE, one lock around every use of the SSL object (the channel reader
// and the send worker use it from two threads), the handshake's deadline, and the parts an
// established session adds, each saying which lock guards it: the batching of its sends and their
// sender thread, the failing of sends, the renewal of its keys, and what it received and has not yet
// handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "dataplane/channel/key_renewal.h"
#include "dataplane/channel/receive_buffer.h"
#include "dataplane/channel/send_batch.h"
#include "dataplane/channel/send_failure.h"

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
  // Under sslMutex. Set while the reader has the session read (or look after its keys): what it
  // writes then is the session's own (acknowledgements, key updates), never application data; set
  // too while a renewal writes its key update, wherever it starts. What is written while it is set
  // leaves kSessionMessageCopies times. A lost acknowledgement of a key update is made good only
  // when the peer sends its update again, a second or more later, and a lost update only when we
  // do; neither end renews meanwhile: a copy or two makes that loss, and the wait, unlikely.
  bool sessionMessages = false;
  static constexpr int kSessionMessageCopies = 3;

  SendBatch batch;  // in parts under sslMutex, its sendMutex and its sender's handMutex
  SendFailure sendFailure{batch.sendMutex};  // a flag read without a lock, the rest under sendMutex
  KeyRenewal renewal;      // under sslMutex
  ReceiveBuffer received;  // under sslMutex

  ChannelSocket();
  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  void requestStop();  // wakes every wait on this socket, for good (also the sender thread's)
  bool stopping() const;
  // Waits until the socket is readable (or writable) or the channel stops; false once stopping.
  bool waitReady(bool forWrite, int timeoutMs = -1) const;
  void closeSocket();
};

uint64_t channelNowMs();
