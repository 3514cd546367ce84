// How far a DTLS session's records may run ahead of what the peer is known to have received.
//
// DTLS 1.3 carries only the low 16 bits of a record number, and the receiver places a record within
// 2^15 of the last one it authenticated: after more than 2^15 records lost in a row it can place no
// later one, and the direction is dead. So a sender keeps at most kMaxUnconfirmed records beyond the
// last one the peer is known to have received, and drops data records before they are encrypted
// (taking no record number) while that bound is reached. What the peer received is learnt from
// markers: records the sender numbers and whose receipt the peer reports (the client's heartbeat
// probes, which the access point answers with the probe's number). A marker goes out every
// kMarkerEvery data records offered, sent or dropped, so the answers keep up at any rate and the
// first one after a path's return opens the way again.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class RecordHoldBack {
 public:
  // Three quarters of what the receiver bridges: the answer to a marker takes a round trip (and
  // whatever the peer has queued before the marker), during which a full-rate stream goes on: at
  // 150 000 records a second (a gigabit of full packets) a round trip of 150 ms is 22 500 records.
  // The last quarter is the margin for the session's own records (acknowledgements, key updates),
  // which nobody counts here.
  static constexpr uint64_t kMaxUnconfirmed = 3 * (uint64_t{1} << 13);
  static constexpr uint64_t kMarkerEvery = 1024;

  // A new session: nothing sent, nothing confirmed, nothing held back.
  void reset();
  // The sending thread (one at a time), before a data record is encrypted: true when it is to be
  // sent (it is counted as sent), false when it is to be dropped (counted as held back).
  bool admitData();
  // Right after admitData: whether a marker is due now (one per kMarkerEvery data records offered).
  bool markerDue() const;
  // The sending thread: the marker `id` was written as the next record.
  void markerSent(uint32_t id);
  // Any thread: the peer reports the marker `id` received, and with it every record sent before it.
  // A number not sent (or since reused) confirms nothing.
  void confirmed(uint32_t id);

  uint64_t heldBack() const { return heldBack_.load(std::memory_order_relaxed); }
  uint64_t unconfirmed() const;

 private:
  struct Marker {
    uint32_t id = 0;
    uint64_t sentWith = 0;  // records sent, the marker included
    bool used = false;
  };
  // Markers remembered for their answers: far more than a round trip holds at any rate.
  static constexpr size_t kMarkers = 1024;

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> confirmed_{0};
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> heldBack_{0};
  std::mutex markersMutex_;
  std::array<Marker, kMarkers> markers_{};
};
