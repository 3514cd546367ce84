/*
 * Implements a counted cancel flag mirrored in an eventfd, so pollers and flag readers see the
 * same state, plus a per-thread current token that nested scopes set and restore. raise, lower and
 * clear change the count under the mutex, then set changes the flag and the descriptor.
 */
#include "access/cancel_token.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace {
thread_local CancelToken* currentToken = nullptr;
}  // namespace

CancelToken::CancelToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::set(bool up) {
  // Returning when nothing changes keeps the eventfd counter at 0 or 1. A second raise writes
  // nothing, so the single read in lower brings the counter back to 0.
  if (raised_.load() == up) return;
  raised_ = up;
  if (fd_ < 0) return;
  uint64_t value = 1;
  // Raised: the counter holds 1 and the descriptor stays readable; down: it is read back to 0.
  if (up) {
    (void)!::write(fd_, &value, sizeof value);
  } else {
    (void)!::read(fd_, &value, sizeof value);
  }
}

void CancelToken::raise() {
  std::lock_guard lock(mutex_);
  ++count_;
  set(true);
}

void CancelToken::lower() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
  set(count_ > 0);
}

void CancelToken::clear() {
  std::lock_guard lock(mutex_);
  count_ = 0;
  set(false);
}

CancelToken* threadCancelToken() { return currentToken; }

bool cancelRequested() {
  const CancelToken* token = currentToken;
  return token != nullptr && token->raised();
}

CancelScope::CancelScope(CancelToken* token) : previous_(currentToken) { currentToken = token; }

CancelScope::~CancelScope() { currentToken = previous_; }
