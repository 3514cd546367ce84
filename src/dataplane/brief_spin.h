// Looking again for a little while before going to sleep. While packets flow, the next one comes
// within microseconds; a thread that sleeps instead costs whoever wakes it a system call and itself
// a context switch per packet or batch, and on a busy machine the wake-up latency stalls the flow.
#pragma once

#include <cstdint>
#include <ctime>

namespace Transport {

// How long a data-plane thread that ran dry keeps looking before it sleeps.
inline constexpr uint64_t kLookBeforeSleepNs = 50000;

inline uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Calls ready() until it returns true (then true) or the look-ahead time has passed (then false).
template <typename Ready>
bool readyWithinLookAhead(Ready ready) {
  const uint64_t until = monotonicNs() + kLookBeforeSleepNs;
  do {
    for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
    if (ready()) return true;
  } while (monotonicNs() < until);
  return false;
}

}  // namespace Transport
