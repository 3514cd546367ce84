// The name a thread shows in per-thread tools (top -H, perf, /proc/<pid>/task/*/comm) while it does
// one long job. Pool threads are reused, so the name they had comes back when the job ends.
#pragma once

#include <pthread.h>

#include <cstring>

class ScopedThreadName {
 public:
  // The kernel keeps 15 characters of a thread's name.
  static constexpr size_t kMaxName = 15;

  explicit ScopedThreadName(const char* name) {
    if (pthread_getname_np(pthread_self(), previous_, sizeof previous_) != 0) previous_[0] = '\0';
    char cut[kMaxName + 1] = {};
    std::strncpy(cut, name, kMaxName);
    (void)pthread_setname_np(pthread_self(), cut);
  }
  ~ScopedThreadName() {
    if (previous_[0] != '\0') (void)pthread_setname_np(pthread_self(), previous_);
  }
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  char previous_[kMaxName + 1] = {};
};
