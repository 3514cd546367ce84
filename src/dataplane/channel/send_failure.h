// Sends that fail with a network error (no route, a firewall's refusal, no buffers): from the first
// such send until the next one that succeeds, records are dropped before they are encrypted, all but
// one per kSendRetryMs that tries the path again. A datagram session's record numbers must not run
// far ahead of what the peer has seen (DTLS 1.3 carries only their low bits).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class SendFailure {
 public:
  static constexpr uint64_t kSendRetryMs = 50;

  // `sendMutex` orders the session's sends (send_batch.h): everything here changes under it, and
  // only the flag is read without it.
  explicit SendFailure(std::mutex& sendMutex) : sendMutex_(sendMutex) {}
  SendFailure(const SendFailure&) = delete;
  SendFailure& operator=(const SendFailure&) = delete;

  // Read without a lock before each record.
  bool failing() const { return sendFailing_.load(); }
  // Whether a record is to be dropped now instead of encrypted; when not, and sends fail, the next
  // try is kSendRetryMs later. Takes sendMutex while sends fail.
  bool holdBackRecord(uint64_t nowMs);
  // Under sendMutex, by the send that met the error, or that succeeded. Each logs the change once.
  void sendFailed(int err, uint64_t nowMs);
  void sendWorked() {
    if (sendFailing_) sendsWorkAgain();
  }

  uint64_t recordsNotSent() const { return recordsNotSent_; }  // under sendMutex

 private:
  void sendsWorkAgain();

  std::mutex& sendMutex_;
  std::atomic<bool> sendFailing_{false};  // changes under sendMutex
  // Under sendMutex: the next try, and the records dropped unencrypted since sends began to fail.
  uint64_t sendRetryAtMs_ = 0;
  uint64_t recordsNotSent_ = 0;
};
