/*
 * Counts a session's data records and limits how many run ahead of what the peer confirmed.
 * admitData refuses a record once sent minus confirmed reaches kMaxUnconfirmed. markerSent stores
 * the sent count at each marker, and an answer naming that marker raises confirmed to it.
 */
#include "dataplane/connection/record_hold_back.h"

void RecordHoldBack::reset() {
  std::lock_guard lock(markersMutex_);
  markers_.fill(Marker{});
  sent_ = 0;
  confirmed_ = 0;
  offered_ = 0;
  heldBack_ = 0;
}

bool RecordHoldBack::admitData() {
  offered_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t sent = sent_.load(std::memory_order_relaxed);
  // With nothing confirmed, the 24 576th admitted record makes the difference equal the bound, so
  // every later one is held back until an answer arrives.
  if (sent - confirmed_.load(std::memory_order_acquire) >= kMaxUnconfirmed) {
    heldBack_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  sent_.store(sent + 1, std::memory_order_relaxed);
  return true;
}

bool RecordHoldBack::markerDue() const { return offered_.load(std::memory_order_relaxed) % kMarkerEvery == 0; }

void RecordHoldBack::markerSent(uint32_t id) {
  const uint64_t sent = sent_.load(std::memory_order_relaxed) + 1;
  sent_.store(sent, std::memory_order_relaxed);
  std::lock_guard lock(markersMutex_);
  // A marker 1024 numbers later takes the same slot, so the older marker's answer then fails the
  // id check.
  markers_[id % kMarkers] = {id, sent, true};
}

void RecordHoldBack::confirmed(uint32_t id) {
  std::lock_guard lock(markersMutex_);
  const Marker& m = markers_[id % kMarkers];
  if (!m.used || m.id != id) return;
  // An earlier marker answered late cannot lower confirmed.
  if (m.sentWith > confirmed_.load(std::memory_order_relaxed)) confirmed_.store(m.sentWith, std::memory_order_release);
}

uint64_t RecordHoldBack::unconfirmed() const {
  const uint64_t confirmed = confirmed_.load(std::memory_order_acquire);
  const uint64_t sent = sent_.load(std::memory_order_relaxed);
  return sent > confirmed ? sent - confirmed : 0;
}
