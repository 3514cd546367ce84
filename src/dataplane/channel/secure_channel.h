// What the DTLS and TLS channels share: the session's life (set-up with bounded handshakes on
// fresh sessions, reads and writes under the SSL lock, the stop and the release).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/base/transport_buffer.h"
#include "dataplane/channel/channel_peer_check.h"
#include "dataplane/channel/channel_socket.h"
#include "dataplane/channel/datagram_batch.h"
#include "dataplane/channel/read_failure_watch.h"
#include "dataplane/channel/tcp_connect.h"

// How long one handshake attempt (a TCP connect included) may take before it counts as failed,
// and how many attempts a channel set-up makes, each on a fresh socket and session.
inline constexpr int kChannelHandshakeMs = 6000;
inline constexpr int kChannelHandshakeTries = 5;
// The largest datagram the DTLS channel sends: a full 1400-byte IP packet with its transport
// header and the record overhead fits.
inline constexpr unsigned short kDtlsMtu = 1500;
// How long a stop waits for the channel reader to leave before it gives up on it.
inline constexpr int kChannelReaderStopWaitMs = 5000;

// When the channels renew their sending keys (a TLS 1.3 / DTLS 1.3 key update): after this many
// records under one key, far below AES-GCM's confidentiality limit of 2^24.5 full-size records, or
// after this long, whichever comes first. Tests lower them (setKeyUpdateLimits).
inline constexpr uint64_t kKeyUpdateRecords = uint64_t{1} << 22;
inline constexpr uint64_t kKeyUpdateIntervalMs = 3600 * 1000;
static_assert(kKeyUpdateRecords * 5 < 23726566, "well below 2^24.5 records");
// The hard ceiling of one sending key: a renewal not finished by twice the bounds above (its update
// never acknowledged) ends the connection rather than send another record under the old key.
inline constexpr uint64_t kKeyCeilingRecords = kKeyUpdateRecords * 2;
inline constexpr uint64_t kKeyCeilingMs = kKeyUpdateIntervalMs * 2;
static_assert(kKeyCeilingRecords * 2 < 23726566, "the ceiling stays well below 2^24.5 records");
// The DTLS retransmission time-out (seconds) up to which a waiting key update is sent again; each
// record received brings the time-out back to its start.
inline constexpr int kKeyUpdateResendTimeoutMax = 8;
// The longest a channel reader waits for data before it looks after the session's keys.
inline constexpr int kChannelIdleLookMs = 1000;

// Marks the private key of a channel identity (key PEM first, certificate PEM second) as secret.
void channelMarkIdentityKey(const std::vector<Transport::TransportBufferPtr>& pair);

// The reason text of a wolfSSL error code.
std::string channelErrorText(int err);

// The state and operations both channels share; DtlsClient and TlsClient add their set-up.
class SecureChannel {
 public:
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  void start() { isStarted = true; }
  bool loop() const { return isStarted.load(); }
  // One record (DTLS) or what one read gives (TLS); null when nothing was read. Waits for data
  // outside the SSL lock and returns null at once when the channel stops.
  Transport::TransportBufferPtr read();
  // As read, for a burst: waits for the first record, then takes those already received, up to
  // max, under one SSL lock; appends them to `out` in order and returns how many it took (0 where
  // read returns null).
  size_t readSome(std::vector<Transport::TransportBufferPtr>& out, size_t max);
  // One record; a packet that cannot be sent is dropped.
  void write(const void* data, int n);
  // A batch of writes on the calling thread: the SSL lock is taken once, and the records written
  // until endWriteBatch leave together then, in as few system calls as the kernel allows. Other
  // threads' calls on the channel wait for the end, except while the batch waits for a full socket.
  // Nothing is held once the channel is stopped.
  void beginWriteBatch();
  void endWriteBatch();
  // Runs `use` on the started session under its lock, as a read or a write would; false when no
  // session runs. (The tests plant faults of the library's this way.)
  bool withSession(const std::function<void(WOLFSSL*)>& use);
  // Ends the channel: started flag down, blocked reads and writes woken, the queue workers and the
  // channel reader awaited (each for a bounded time), then the session released; a worker still
  // inside the session after the waits (or the channel reader) frees it as it leaves instead. Safe
  // to call at any time, repeatedly.
  void stop();
  // Frees the session, the context and the socket. Idempotent. Does nothing while a stop has left
  // the session to a worker still inside it.
  void release();
  // Whether a stop has left the session to a worker still inside it (it is freed as that leaves).
  bool sessionLeftToWorkers() const { return releaseOwed_.load(); }
  // Cuts a set-up short from another thread: the handshake in progress ends at once and no
  // further attempt starts, until clearSetUpAbort.
  void abortSetUp();
  void clearSetUpAbort();

  // The channel reader's presence, so that stop can wait for it before freeing the session; and
  // whether the last read found the session over for good (peer closed or reset, or every read
  // failing alike: ReadFailureWatch).
  std::atomic<bool> readerRunning{false};
  std::atomic<bool> peerGone{false};
  // The channel reader calls it as it leaves (its last touch of the channel).
  void readerEnded();
  // Blocks the caller until the channel stops or timeoutMs pass (used after the peer went away).
  void waitForStop(int timeoutMs);

  // The sessions' key renewal bounds (records under one key, milliseconds), for sessions set up
  // from now on; 0 restores a default.
  static void setKeyUpdateLimits(uint64_t records, uint64_t ms);
  // The sending keys' hard ceiling (records, milliseconds), from now on; 0 restores a default.
  static void setKeyCeilings(uint64_t records, uint64_t ms);

  // Of the current session (from its set-up on): the sending keys renewed, the peer's renewals
  // seen, records read and written. Any thread may read them.
  std::atomic<uint64_t> keyUpdatesSent{0};
  std::atomic<uint64_t> keyUpdatesReceived{0};
  std::atomic<uint64_t> recordsRead{0};
  std::atomic<uint64_t> recordsWritten{0};
  // Set once the sending keys reached their ceiling unrenewed: nothing more is sent, and the channel
  // reader ends the connection (CLOSE_KEY_LIMIT).
  std::atomic<bool> keysExhausted{false};

  int sock = -1;
  sockaddr_in svrAddr{};
  // Polled by every data-plane worker, written by the loop thread.
  std::atomic<bool> isStarted{false};
  // Written by the loop thread's handshake, read by a stop from any thread (an exit during it).
  std::atomic<bool> is_handshake_success{false};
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
  // The start of init: false (the set-up is refused) while a worker still holds the last session,
  // else whatever an earlier session left is released.
  bool freshSetUp(const char* tag);

  std::unique_ptr<ChannelSocket> io;  // replaced under ioMutex while a set-up runs


 private:
  ChannelSocket* batchSocket_ = nullptr;
  // The channel reader's: whether the session keeps failing every read (a broken session closes).
  ReadFailureWatch readFailures_;  // the socket whose lock an open batch of writes holds
  // Waits until the channel reader has left, at most timeoutMs; false when it has not.
  bool waitReaderEnded(int timeoutMs);
  // Under the socket's sslMutex: renews the sending keys; counts a renewal of ours (one we start, or
  // one the library makes in answer to the peer's request: the peer sees both alike); renews them
  // when their time is up, and sends a DTLS renewal again that waits too long for its
  // acknowledgement; counts a record read (and a renewal of the peer's keys that it shows).
  void renewSendingKeys(ChannelSocket* s, uint64_t nowMs, const char* why);
  void countRenewalSent(const char* why);
  // The sending keys reached their ceiling: said once, and the connection is to end.
  void keyLimitReached(ChannelSocket* s, uint64_t nowMs);
  // What grows when the session sends a key update of its own during a read (an answer to the
  // peer's request): a message of ours waiting for its acknowledgement (DTLS), the key update
  // records written (TLS).
  uint64_t updatesWritten(ChannelSocket* s) const;
  // What the DTLS session shows of the renewals now (KeyRenewal's rules take it).
  RenewalView renewalView() const;
  void lookAfterKeys(ChannelSocket* s, uint64_t nowMs);
  void recordRead(ChannelSocket* s);
  void setSocket(std::unique_ptr<ChannelSocket> next);
  // The session's users: every read and every write (or batch of writes) counts itself in for as
  // long as it may touch the session, before it looks at the started flag, so that a stop either
  // sees it inside or it sees the stop.
  class SessionUse;
  void enterSession() { sessionUsers_.fetch_add(1); }
  void leaveSession();
  // Frees the session when a stop left it to its users and none is inside any more (the channel
  // reader included); true when it did. releaseAsLastOut: the same, from a user that leaves.
  bool releaseIfLeft();
  void releaseAsLastOut();
  void releaseNow();

  std::atomic<int> sessionUsers_{0};
  std::atomic<bool> releaseOwed_{false};
  std::mutex handOverMutex_;  // one release of a session left to its users
  std::mutex ioMutex;
  std::atomic<bool> setUpAborted{false};
  std::mutex readerMutex;
  std::condition_variable readerLeft;
  const bool datagram_;
  const int readBufferSize_;
  bool libraryInitialised_ = false;
};
