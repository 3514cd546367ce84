// The socket of one channel session as its I/O callbacks see it: I/O that ends when the channel
// stops and never raises SIGPIPE, one lock around every use of the SSL object (the channel reader
// and the send worker use it from two threads), the handshake's deadline, and the batching of an
// established session's I/O (records written in one batch leave in one system call; received
// datagrams and stream bytes are taken from the socket many at a time).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "dataplane/tls_record_scan.h"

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

  // Under sslMutex: while set (a batch of writes is open), the records written are held and leave
  // together when the batch ends (channelSendHeld), in as few system calls as the kernel allows.
  bool holding = false;
  // Datagrams held: at most kBatchMax, each in a slot of kBatchSlot bytes. `held` fills under
  // sslMutex; without a sender thread the end of a batch moves it whole to `sending` (both locks
  // held) and sends that under sendMutex alone, so that the session is free for the reader while
  // the kernel takes the batch (with one, see below).
  static constexpr int kBatchMax = 64;
  static constexpr int kBatchSlot = 2048;
  struct HeldDatagrams {
    std::unique_ptr<char[]> storage;  // kBatchMax slots
    int length[kBatchMax] = {};
    int count = 0;  // held
    int first = 0;  // the first not yet sent (a full socket took the ones before it)
    char* slot(int i) const { return storage.get() + static_cast<size_t>(i) * kBatchSlot; }
    bool empty() const { return first == count; }
    void clear() { count = first = 0; }
  };
  HeldDatagrams held;
  HeldDatagrams sending;
  // Orders every send of an established session: taken under sslMutex (never the other way round),
  // or alone by the end of a batch (or the sender thread) while it sends what the batch held.
  std::mutex sendMutex;
  // The sender thread of an established datagram session (datagram_sender.h), when it has one.
  // The end of a batch moves `held` whole to `queued` (sslMutex and handMutex held); the sender
  // takes it into `sending` (handMutex) and sends that under sendMutex: the next batch fills `held`
  // meanwhile, and a third waits only while a box is queued. Under handMutex: queuedFull, senderBusy.
  std::thread sender;
  // True while the sender thread takes boxes; false once it has ended (the stop, or an error that
  // ended it): the session then sends its batches itself.
  std::atomic<bool> senderRuns{false};
  std::mutex handMutex;  // taken under sslMutex, never together with sendMutex
  HeldDatagrams queued;
  bool queuedFull = false;
  bool senderBusy = false;                 // sending its box
  std::condition_variable senderWork;      // a box queued, or the stop
  std::condition_variable senderProgress;  // the queued box taken, or all sent
  // Whether equal-sized held datagrams go as one message cut by the kernel (UDP segmentation).
  bool segmentOffload = true;
  // Under sslMutex. Set while the reader has the session read (or look after its keys): what it
  // writes then is the session's own (acknowledgements, key updates), never application data. Only
  // what the reader writes leaves kSessionMessageCopies times; a session message written elsewhere
  // (a renewal the send path starts) leaves once. A lost acknowledgement of a key update is made
  // good only when the peer sends its update again, a second or more later, and the peer renews
  // nothing meanwhile: a copy or two makes that loss, and the wait, unlikely.
  bool sessionMessages = false;
  static constexpr int kSessionMessageCopies = 3;
  // Set while sends fail with a network error (no route, a firewall's refusal, no buffers), cleared
  // by the next send that succeeds. Meanwhile records are dropped before they are encrypted, all but
  // one per kSendRetryMs that tries the path again: a datagram session's record numbers must not run
  // far ahead of what the peer has seen (DTLS 1.3 carries only their low bits). The flag is read
  // without a lock before each record; it and the two fields below change under sendMutex.
  std::atomic<bool> sendFailing{false};
  uint64_t sendRetryAtMs = 0;
  uint64_t recordsNotSent = 0;  // dropped unencrypted since sending began to fail
  static constexpr uint64_t kSendRetryMs = 50;
  // Whether a record is to be dropped now instead of encrypted (see sendFailing); when not, and
  // sends fail, the next try is kSendRetryMs later. Takes sendMutex while sends fail.
  bool holdBackRecord(uint64_t nowMs);
  // Stream bytes held (TLS): sent with one write when the batch ends, or when they would overflow.
  // As with datagrams, the end of a batch moves them to streamSending and sends them under
  // sendMutex alone.
  static constexpr int kStreamHeldMax = 256 * 1024;
  std::unique_ptr<char[]> streamHeld;
  int streamHeldLength = 0;
  std::unique_ptr<char[]> streamSending;
  int streamSendingLength = 0;

  // The session's keys (under sslMutex): records sent and time since the sending keys were last
  // renewed, since when a DTLS message of ours (a renewal above all) waits for its acknowledgement
  // (0: none), and what shows the peer's renewals: the epoch bits of the datagram last handed to the
  // session and the peer's newest epoch a record was read under (DTLS), the stream's key update
  // records (TLS); and the key update records among the stream bytes written (TLS: ours, and the
  // library's answers to the peer's requests).
  uint64_t recordsUnderKey = 0;
  uint64_t keysSinceMs = 0;
  uint64_t awaitingAckSinceMs = 0;
  uint8_t handedEpochBits = 0;
  uint64_t peerEpochSeen = 0;
  TlsKeyUpdateScan streamScan;
  TlsKeyUpdateScan sentStreamScan;
  uint64_t peerKeyUpdates = 0;  // of streamScan's, those counted

  // Received and not yet handed to the session (after the handshake; under sslMutex): datagrams
  // of one receive call, or stream bytes of one read.
  static constexpr int kRecvSlots = 64;
  static constexpr int kRecvSlot = 2048;
  static constexpr int kStreamRecvSize = 256 * 1024;
  std::unique_ptr<char[]> recvBuffer;
  int recvLength[kRecvSlots] = {};
  int recvCount = 0;  // datagrams, or stream bytes, held
  int recvNext = 0;   // next datagram, or next stream byte, to hand over
  // The last receive call left the socket empty: the next want-read needs no call to learn that.
  bool recvDrained = false;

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
