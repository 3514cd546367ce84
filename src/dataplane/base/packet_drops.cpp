/*
 * Any thread bumps a per-place atomic counter where a packet is dropped. A report logs only the
 * growth since the previous report. The report baseline is read and replaced under one mutex.
 */
#include "dataplane/base/packet_drops.h"

#include <atomic>
#include <mutex>

#include <log4cpp/Category.hh>

#include "base/log.h"

namespace {
std::array<std::atomic<uint64_t>, kDropPlaces> dropped{};
// Indexed by DropPlace, so this order must follow the enum's.
constexpr const char* kPlaceNames[kDropPlaces] = {"send queue full", "receive queue full", "read queue full",
                                                  "no free packet"};
std::mutex reportMutex;
PacketDrops reported;  // under reportMutex
}  // namespace

uint64_t PacketDrops::total() const {
  uint64_t sum = 0;
  for (uint64_t n : at) sum += n;
  return sum;
}

void count_packet_drops(DropPlace place, uint64_t n) {
  // Relaxed order is enough because the counters are only read for display and order no other
  // memory.
  if (n > 0) dropped[static_cast<size_t>(place)].fetch_add(n, std::memory_order_relaxed);
}

PacketDrops packet_drops() {
  PacketDrops d;
  for (size_t k = 0; k < kDropPlaces; ++k) d.at[k] = dropped[k].load(std::memory_order_relaxed);
  return d;
}

std::string packet_drops_text(const PacketDrops& drops) {
  std::string text;
  for (size_t k = 0; k < kDropPlaces; ++k) {
    if (drops.at[k] == 0) continue;
    if (!text.empty()) text += ", ";
    // Send queue 12 and no free packet 3 give "send queue full 12, no free packet 3".
    text += std::string(kPlaceNames[k]) + " " + std::to_string(drops.at[k]);
  }
  return text;
}

void log_new_packet_drops() {
  const PacketDrops now = packet_drops();
  PacketDrops since;
  {
    std::lock_guard lock(reportMutex);
    // Unsigned difference from the last report. The baseline moves to now even when nothing is
    // logged or there is no logger.
    for (size_t k = 0; k < kDropPlaces; ++k) since.at[k] = now.at[k] - reported.at[k];
    reported = now;
  }
  if (since.total() == 0 || logger == nullptr) return;
  logger->warn("transport: %llu datagrams dropped at the client's queues since the last report (%s); %llu in all",
               static_cast<unsigned long long>(since.total()), packet_drops_text(since).c_str(),
               static_cast<unsigned long long>(now.total()));
}
