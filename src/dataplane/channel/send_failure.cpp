/*
 * sendFailed opens a failing period (first retry kSendRetryMs on, drop count zeroed),
 * holdBackRecord then drops and counts records until each retry time and lets one through, moving
 * the retry on, and sendWorked closes the period.
 */
#include "dataplane/channel/send_failure.h"

#include <cstring>

#include <log4cpp/Category.hh>

#include "base/log.h"

bool SendFailure::holdBackRecord(uint64_t nowMs) {
  if (!sendFailing_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(sendMutex_);
  // Checked again under the lock, because a send that worked in between may already have ended the
  // period.
  if (!sendFailing_.load(std::memory_order_relaxed)) return false;
  if (nowMs < sendRetryAtMs_) {
    ++recordsNotSent_;
    return true;
  }
  sendRetryAtMs_ = nowMs + kSendRetryMs;
  return false;
}

void SendFailure::sendFailed(int err, uint64_t nowMs) {
  if (sendFailing_) return;
  sendFailing_ = true;
  sendRetryAtMs_ = nowMs + kSendRetryMs;
  recordsNotSent_ = 0;
  if (logger) {
    logger->warn("DTLS channel: sending fails (%s): records are dropped before encryption until a send succeeds",
                 std::strerror(err));
  }
}

void SendFailure::sendsWorkAgain() {
  sendFailing_ = false;
  if (logger) {
    logger->info("DTLS channel: sending works again; %llu records were dropped before encryption meanwhile",
                 static_cast<unsigned long long>(recordsNotSent_));
  }
}
