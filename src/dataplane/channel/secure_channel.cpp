#include "dataplane/channel/secure_channel.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <QDebug>
#include <log4cpp/Category.hh>

#include "base/console_line.h"
#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/base/transport_task.h"
#include "dataplane/base/worker_queues.h"
#include "dataplane/channel/channel_io_callbacks.h"
#include "dataplane/channel/datagram_sender.h"

namespace {

std::atomic<uint64_t> keyUpdateRecords{kKeyUpdateRecords};
std::atomic<uint64_t> keyUpdateMs{kKeyUpdateIntervalMs};
std::atomic<uint64_t> keyCeilingRecords{kKeyCeilingRecords};
std::atomic<uint64_t> keyCeilingMs{kKeyCeilingMs};

bool keyExhausted(const KeyRenewal& r, uint64_t nowMs) {
  return r.keyExhausted(nowMs, keyCeilingRecords.load(std::memory_order_relaxed), keyCeilingMs.load(std::memory_order_relaxed));
}

// One more in a counter that a single thread (under the SSL lock) writes and any thread reads.
void bump(std::atomic<uint64_t>& counter) { counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

template <typename T>
void awakenWorker(Transport::QueueWorker<T>& queue, const char* name) {
  if (!queue.awaken() && logger) {
    logger->error("%s worker did not end within %d ms", name, Transport::kQueueStopWaitMs);
  }
}

}  // namespace

void channelMarkIdentityKey(const std::vector<Transport::TransportBufferPtr>& pair) {
  if (!pair.empty() && pair[0]) pair[0]->markSecret();
}

std::string channelErrorText(int err) {
  char text[WOLFSSL_MAX_ERROR_SZ] = {0};
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(err), text, sizeof text);
  return text;
}

void SecureChannel::setKeyUpdateLimits(uint64_t records, uint64_t ms) {
  keyUpdateRecords = records > 0 ? records : kKeyUpdateRecords;
  keyUpdateMs = ms > 0 ? ms : kKeyUpdateIntervalMs;
}

void SecureChannel::setKeyCeilings(uint64_t records, uint64_t ms) {
  keyCeilingRecords = records > 0 ? records : kKeyCeilingRecords;
  keyCeilingMs = ms > 0 ? ms : kKeyCeilingMs;
}

class SecureChannel::SessionUse {
 public:
  explicit SessionUse(SecureChannel& channel) : channel_(channel) { channel_.enterSession(); }
  ~SessionUse() { channel_.leaveSession(); }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;

 private:
  SecureChannel& channel_;
};

SecureChannel::SecureChannel(bool datagram, int readBufferSize)
    : datagram_(datagram), readBufferSize_(readBufferSize) {}

SecureChannel::~SecureChannel() { release(); }

Transport::TransportBufferPtr SecureChannel::read() {
  std::vector<Transport::TransportBufferPtr> one;
  return readSome(one, 1) > 0 ? one.front() : nullptr;
}

size_t SecureChannel::readSome(std::vector<Transport::TransportBufferPtr>& out, size_t max) {
  const SessionUse use(*this);
  if (!isStarted) return 0;
  ChannelSocket* s = io.get();
  WOLFSSL* session = ssl;
  if (s == nullptr || session == nullptr || max == 0) return 0;
  Transport::TransportBufferPtr buf;
  for (;;) {
    // Spent sending keys end the connection: the reader returns to close it.
    if (!isStarted || s->stopping() || keysExhausted) return 0;
    size_t got = 0;
    int err = 0;
    {
      // Never waits here: data already inside the session (wolfSSL_pending) is returned first,
      // and an empty socket gives want-read.
      std::lock_guard lock(s->sslMutex);
      s->sessionMessages = datagram_;
      lookAfterKeys(s, channelNowMs());
      while (got < max) {
        if (!buf) buf = Transport::makeReadBuffer();
        const uint64_t updatesBefore = updatesWritten(s);
        const int n = wolfSSL_read(session, buf->data, readBufferSize_);
        const uint64_t updatesAfter = updatesWritten(s);
        if (updatesAfter > updatesBefore) {
          countRenewalSent("answering the access point's request");
          if (!datagram_) s->renewal.sendingKeyRenewed(channelNowMs());  // a stream's update is in use at once
        } else if (updatesAfter < updatesBefore) {
          s->renewal.newKeysInUse(keyUpdateRecords.load(std::memory_order_relaxed), channelNowMs());
        }
        if (n <= 0) {
          err = wolfSSL_get_error(session, n);
          break;
        }
        recordRead(s);
        buf->len = n;
        out.push_back(std::move(buf));
        ++got;
      }
      s->sessionMessages = false;
    }
    // What was read goes now; an error after it is met again by the next call.
    if (got > 0) {
      readFailures_.recordRead();
      return got;
    }
    if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) {
      // Bounded, so that the session's keys are looked after while nothing arrives.
      if (!s->waitReady(err == WOLFSSL_ERROR_WANT_WRITE, kChannelIdleLookMs)) return 0;  // stopping
      continue;
    }
    if (!isStarted || s->stopping()) return 0;
    // Closed or reset by the peer, or a broken session: every further read would fail at once. A
    // datagram session survives anything else (one bad datagram is dropped).
    if (!datagram_ || err == WOLFSSL_ERROR_ZERO_RETURN || err == SOCKET_PEER_CLOSED_E || err == SOCKET_ERROR_E ||
        err == FATAL_ERROR) {
      peerGone = true;
    } else if (readFailures_.failed(err)) {
      consoleLinef(stdout, log4cpp::Priority::ERROR,
                   "DTLS channel: every read fails with error = %d: the session is broken, the connection is closed\n",
                   err);
      peerGone = true;
    } else {
      waitForStop(10);  // an error the session keeps returning must not make the reader spin
    }
    if (datagram_) {
      debugStreamLinef(log4cpp::Priority::WARN, "error = %d, %s\n", err, channelErrorText(err).c_str());
      debugStreamLine(log4cpp::Priority::WARN, "SSL_read failed.\n");
    } else {
      consoleLinef(stdout, log4cpp::Priority::ERROR, "error = %d, %s\n", err, channelErrorText(err).c_str());
      consoleLine(stdout, log4cpp::Priority::ERROR, "SSL_read failed.\n");
    }
    return 0;
  }
}

bool SecureChannel::withSession(const std::function<void(WOLFSSL*)>& use) {
  const SessionUse inside(*this);
  ChannelSocket* s = isStarted ? io.get() : nullptr;
  if (s == nullptr || ssl == nullptr) return false;
  std::lock_guard lock(s->sslMutex);
  use(ssl);
  return true;
}

namespace {
// The channel whose batch of writes the calling thread has open, if any.
thread_local const SecureChannel* openWriteBatch = nullptr;
}  // namespace

void SecureChannel::write(const void* data, int n) {
  const bool inBatch = openWriteBatch == this;  // the batch holds the lock and its use already
  std::optional<SessionUse> use;
  if (!inBatch) use.emplace(*this);
  if (!isStarted) return;
  ChannelSocket* s = io.get();
  if (ssl == nullptr || s == nullptr) return;
  for (;;) {
    int rc = 0;
    int err = 0;
    {
      std::unique_lock lock(s->sslMutex, std::defer_lock);
      if (!inBatch) lock.lock();
      // While sends fail the record is dropped before it takes a record number (send_failure.h).
      if (s->sendFailure.failing() && s->sendFailure.holdBackRecord(channelNowMs())) return;
      // No record goes under keys past their ceiling.
      if (keysExhausted.load(std::memory_order_relaxed)) return;
      if (keyExhausted(s->renewal, channelNowMs())) return keyLimitReached(s, channelNowMs());
      rc = wolfSSL_write(ssl, data, n);
      if (rc <= 0) {
        err = wolfSSL_get_error(ssl, rc);
      } else {
        bump(recordsWritten);
        if (s->renewal.recordSent(keyUpdateRecords.load(std::memory_order_relaxed))) {
          renewSendingKeys(s, channelNowMs(), "record count");
        }
      }
    }
    if (rc > 0) return;
    // A full socket: wait outside the lock (the reader goes on, also in a batch: a peer that waits
    // for us to read before it reads again must not wait for ever), then retry the same record (the
    // session holds it half sent, so it is finished before anything else) until the stop.
    if ((err == WOLFSSL_ERROR_WANT_WRITE || err == WOLFSSL_ERROR_WANT_READ) && isStarted) {
      if (inBatch) s->sslMutex.unlock();
      const bool ready = err == WOLFSSL_ERROR_WANT_WRITE ? s->waitReady(true) : s->waitReady(false, 100);
      if (inBatch) s->sslMutex.lock();
      if (ready) continue;
    }
    if (err == WOLFSSL_ERROR_WANT_WRITE) {
      debugStreamLine(log4cpp::Priority::WARN, "SSL_ERROR_WANT_WRITE\n");
    } else {
      debugStreamLinef(log4cpp::Priority::ERROR, "error = %d, %s\n", err, channelErrorText(err).c_str());
      debugStreamLinef(log4cpp::Priority::ERROR, "wolfSSL_write fail. sz : %d\n", n);
    }
    return;
  }
}

void SecureChannel::beginWriteBatch() {
  if (openWriteBatch != nullptr) return;
  enterSession();  // until endWriteBatch
  ChannelSocket* s = isStarted ? io.get() : nullptr;
  if (s == nullptr || ssl == nullptr) {
    leaveSession();
    return;
  }
  s->sslMutex.lock();
  s->batch.holding = true;
  batchSocket_ = s;
  openWriteBatch = this;
}

void SecureChannel::endWriteBatch() {
  if (openWriteBatch != this) return;
  ChannelSocket* s = batchSocket_;
  openWriteBatch = nullptr;
  batchSocket_ = nullptr;
  s->batch.holding = false;
  // The held records leave with the session's lock released (the callbacks send nothing else
  // before them); a full socket is waited for up to the stop, which drops them.
  channelEndBatch(s);
  leaveSession();
}

void SecureChannel::renewSendingKeys(ChannelSocket* s, uint64_t nowMs, const char* why) {
  const char* tag = datagram_ ? "DTLS" : "TLS";
  // A DTLS renewal takes effect once the peer has acknowledged it, and the peer's answer once we
  // have; none starts while one of either end is unfinished.
  const auto update = [&] {
    // Asks for the peer's: both ends renew in step, so the peer needs no more than its older epoch
    // and the new one (the stock library keeps four, and drops the one we still send under when it
    // reads an update of ours while renewing nothing itself).
    // The update leaves with copies, as the reader's session messages do, wherever the renewal
    // starts: each one lost costs the resend's wait, a second, in which no other renewal starts.
    const bool readersMessages = s->sessionMessages;
    s->sessionMessages = datagram_;
    const int rc = wolfSSL_update_keys(ssl);
    s->sessionMessages = readersMessages;
    if (rc == WOLFSSL_SUCCESS || rc == WOLFSSL_ERROR_WANT_WRITE) return true;
    const int err = wolfSSL_get_error(ssl, rc);
    if (logger) logger->error("%s channel: the sending keys could not be renewed: %d, %s", tag, err, channelErrorText(err).c_str());
    return false;
  };
  if (s->renewal.renew(datagram_, nowMs, [this] { return renewalView(); }, update)) countRenewalSent(why);
}

void SecureChannel::keyLimitReached(ChannelSocket* s, uint64_t nowMs) {
  if (keysExhausted.exchange(true) || !logger) return;
  logger->error("%s channel: the sending key reached its limit (%llu records, %llu s under it) without a finished "
                "renewal: nothing more is sent under it and the connection ends (key limit, 0x%x)",
                datagram_ ? "DTLS" : "TLS", static_cast<unsigned long long>(s->renewal.recordsUnderSendingKey),
                static_cast<unsigned long long>((nowMs - s->renewal.sendingKeySinceMs) / 1000), CLOSE_KEY_LIMIT);
}

void SecureChannel::countRenewalSent(const char* why) {
  bump(keyUpdatesSent);
  if (logger) {
    logger->info("%s channel: sending keys renewed (%s), %llu so far", datagram_ ? "DTLS" : "TLS", why,
                 static_cast<unsigned long long>(keyUpdatesSent.load()));
  }
}

uint64_t SecureChannel::updatesWritten(ChannelSocket* s) const {
  return datagram_ ? static_cast<uint64_t>(wolfSSL_dtls13_has_pending_msg(ssl) != 0) : s->renewal.sentStreamScan.keyUpdates();
}

RenewalView SecureChannel::renewalView() const {
  RenewalView v;
  v.ownMessageWaits = wolfSSL_dtls13_has_pending_msg(ssl) != 0;
  v.peerEpoch = wolfSSL_dtls13_peer_epoch(ssl);
  int asked = 0;
  v.answerOutstanding = wolfSSL_key_update_response(ssl, &asked) == 0 && asked != 0;
  return v;
}

void SecureChannel::lookAfterKeys(ChannelSocket* s, uint64_t nowMs) {
  if (datagram_) {
    // A message of ours that waits for its acknowledgement (a key update above all) is sent again
    // now and then: after the handshake the library does so only when told.
    const RenewalView v = renewalView();
    s->renewal.noteProgress(v, nowMs);
    // Past its largest time-out the library would fail the session instead.
    if (s->renewal.resendDue(v, nowMs) && wolfSSL_dtls_get_current_timeout(ssl) < kKeyUpdateResendTimeoutMax) {
      (void)wolfSSL_dtls_got_timeout(ssl);
    }
  }
  if (s->renewal.timeDue(nowMs, keyUpdateMs.load(std::memory_order_relaxed))) renewSendingKeys(s, nowMs, "time");
  if (s->renewal.waitToLog(nowMs) && logger) {
    logger->warn("%s channel: a renewal of the sending keys has waited %llu s unfinished (%llu records under them)",
                 datagram_ ? "DTLS" : "TLS", static_cast<unsigned long long>((nowMs - s->renewal.renewalDueSinceMs) / 1000),
                 static_cast<unsigned long long>(s->renewal.recordsUnderSendingKey));
  }
  if (keyExhausted(s->renewal, nowMs)) keyLimitReached(s, nowMs);
}

void SecureChannel::recordRead(ChannelSocket* s) {
  bump(recordsRead);
  uint64_t renewals = 0;
  if (datagram_) {
    if (s->renewal.mayShowPeerRenewal()) renewals = s->renewal.peerRenewalsShown(wolfSSL_dtls13_peer_epoch(ssl));
  } else {
    renewals = s->renewal.peerStreamRenewals();
  }
  if (renewals == 0) return;
  keyUpdatesReceived.store(keyUpdatesReceived.load(std::memory_order_relaxed) + renewals, std::memory_order_relaxed);
  if (logger) {
    logger->info("%s channel: the access point renewed its sending keys, %llu so far", datagram_ ? "DTLS" : "TLS",
                 static_cast<unsigned long long>(keyUpdatesReceived.load()));
  }
}

void SecureChannel::waitForStop(int timeoutMs) {
  if (io) {
    pollfd p{io->stopFd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }
}

void SecureChannel::readerEnded() {
  {
    std::lock_guard lock(readerMutex);
    readerRunning = false;
    readerLeft.notify_all();
  }
  releaseAsLastOut();
}

void SecureChannel::leaveSession() {
  if (sessionUsers_.fetch_sub(1) == 1 && releaseOwed_) releaseAsLastOut();
}

bool SecureChannel::releaseIfLeft() {
  std::lock_guard lock(handOverMutex_);
  if (!releaseOwed_ || sessionUsers_ != 0 || readerRunning) return false;
  releaseNow();
  releaseOwed_ = false;
  return true;
}

void SecureChannel::releaseAsLastOut() {
  if (releaseIfLeft() && logger) {
    logger->info("%s channel: the session was freed by the last worker to leave it", datagram_ ? "DTLS" : "TLS");
  }
}

bool SecureChannel::waitReaderEnded(int timeoutMs) {
  std::unique_lock lock(readerMutex);
  const auto ended = [this] { return !readerRunning; };
  if (timeoutMs < 0) {
    readerLeft.wait(lock, ended);
    return true;
  }
  return readerLeft.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended);
}

void SecureChannel::abortSetUp() {
  setUpAborted = true;
  std::lock_guard lock(ioMutex);
  if (io) io->requestStop();
}

void SecureChannel::clearSetUpAbort() { setUpAborted = false; }

void SecureChannel::setSocket(std::unique_ptr<ChannelSocket> next) {
  std::lock_guard lock(ioMutex);
  io = std::move(next);
  // A stop that came while the previous attempt's socket was being replaced still counts.
  if (io && setUpAborted) io->requestStop();
}

void SecureChannel::stop() {
  if (is_handshake_success && isStarted) {
    isStarted = false;
    // Wake the reader and a writer waiting on a full socket (every wait on it also watches the
    // stop); the socket stays open and whole until every thread that uses it has left, so that
    // the release's close_notify still leaves, over TCP too.
    if (io) io->requestStop();
    awakenWorker(uv_recv_worker, "receive");
    awakenWorker(uv_send_worker, "send");
    awakenWorker(uv_onread_worker, "channel read");
    if (!waitReaderEnded(kChannelReaderStopWaitMs) && logger) {
      logger->error("channel reader did not end within %d ms", kChannelReaderStopWaitMs);
    }
    // Whoever is still inside the session (a worker stuck in a task, the reader) frees it as it
    // leaves: never under it.
    releaseOwed_ = true;
    if (!releaseIfLeft() && logger) {
      logger->error("%s channel: a worker is still inside the session: the last to leave frees it", datagram_ ? "DTLS" : "TLS");
    }
  }
  is_handshake_success = false;
}

bool SecureChannel::freshSetUp(const char* tag) {
  if (releaseOwed_) {
    if (logger) logger->error("%s set-up refused: a worker of the last session is still inside it", tag);
    return false;
  }
  release();
  peerGone = false;
  readFailures_ = ReadFailureWatch();
  return true;
}

void SecureChannel::release() {
  if (releaseOwed_) return;  // the last user out frees it
  releaseNow();
}

void SecureChannel::releaseNow() {
  if (ssl) {
    wolfSSL_shutdown(ssl);  // close_notify when the socket still carries it; never waits
    wolfSSL_free(ssl);
    ssl = nullptr;
  }
  if (ctx) {
    wolfSSL_CTX_free(ctx);
    ctx = nullptr;
  }
  if (libraryInitialised_) {
    wolfSSL_Cleanup();
    libraryInitialised_ = false;
  }
  setSocket(nullptr);
  sock = -1;
}

bool SecureChannel::setPeerAddress(const std::string& ip, int port) {
  svrAddr = {};
  svrAddr.sin_family = AF_INET;
  svrAddr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &svrAddr.sin_addr) != 1) {
    consoleLine(stdout, log4cpp::Priority::ERROR, "Error and/or invalid IP address");
    return false;
  }
  return true;
}
