// How a stop reaches the waits of the work it ends. A token is raised by whoever stops the work
// (any thread); every wait of the engine's exchanges (a knock's reply, a request's answer, a bounded
// Qt wait) looks at the token of the thread it runs on and ends early while that token is raised.
// Threads an exchange starts and joins take their caller's token with them.
#pragma once

#include <atomic>
#include <mutex>

class CancelToken {
 public:
  CancelToken();
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Raises the token once more; callable from any thread.
  void raise();
  // Takes back one raise; the token is down again once every raise has been taken back.
  void lower();
  // Down, whatever was raised.
  void clear();
  bool raised() const { return raised_.load(); }
  // A descriptor that poll() sees readable while the token is raised.
  int fd() const { return fd_; }

 private:
  void set(bool up);  // under mutex_

  std::mutex mutex_;
  int count_ = 0;
  std::atomic<bool> raised_{false};
  int fd_ = -1;
};

// The token whose raise the calling thread's waits honour; null when none.
CancelToken* threadCancelToken();
// True when the calling thread's token is raised.
bool cancelRequested();

// Makes `token` the calling thread's token for the scope's life (null: none), then restores the
// one before.
class CancelScope {
 public:
  explicit CancelScope(CancelToken* token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken* previous_;
};
