// What the client's own packet path drops: the datagrams that find their queue at its bound (a
// worker that lags) or no free packet. Counted where they are dropped, shown in the status and
// logged once per heartbeat interval when anything was dropped since the last report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

enum class DropPlace : uint8_t {
  SendQueue,     // the send queue at its bound: the uplink's send worker lags
  ReceiveQueue,  // the receive queue at its bound: the device writes lag
  ReadQueue,     // the channel reads' queue at its bound
  NoFreePacket,  // every packet of the pool in use
};
inline constexpr size_t kDropPlaces = 4;

struct PacketDrops {
  std::array<uint64_t, kDropPlaces> at{};
  uint64_t total() const;
  uint64_t operator[](DropPlace place) const { return at[static_cast<size_t>(place)]; }
};

void count_packet_drops(DropPlace place, uint64_t n = 1);
// Every drop since the process started.
PacketDrops packet_drops();
// "send queue full 12 no free packet 3": the places that dropped anything.
std::string packet_drops_text(const PacketDrops& drops);
// Logs what was dropped since the previous report, if anything (one line).
void log_new_packet_drops();
