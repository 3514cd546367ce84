// Memory the FEC receiving side holds for groups that never complete, under a peer that numbers its
// groups so that the number 128 below each new one is never held (low 16 bits 256 m + r, r < 128):
// 32768 groups, each sent a few source symbols of a group of 20 (3276 bytes each, the most that
// k x size allows). Counters: resident memory before and after the symbols (MiB), and the groups
// and symbol bytes the table holds at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/connection/fec.h"

namespace {

constexpr int kSource = 20;
constexpr int kSymbolSize = 65536 / kSource / 4 * 4;  // 3276

double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void receiveSymbol(uint32_t group, int index) {
  std::string packet(static_cast<size_t>(kFecSymbolHeader + kSymbolSize), static_cast<char>(index + 1));
  uint32_to_bytes(group, &packet[0]);
  packet[4] = static_cast<char>(kSource);
  packet[5] = static_cast<char>(kSource + 4);
  packet[6] = static_cast<char>(index);
  uint16_to_bytes(static_cast<uint16_t>(kSymbolSize), &packet[7]);
  uint16_to_bytes(static_cast<uint16_t>(kSource * kSymbolSize), &packet[9]);
  Transport::ReadPacket* p = Transport::init_read_packet(packet.data(), static_cast<int>(packet.size()));
  p->pt_index = p->data;
  p->payload_length = static_cast<uint16_t>(packet.size());
  fec_decode(p);
  Transport::destroy_read_packet(p);
}

void hostileGroupNumbering(benchmark::State& state) {
  const int symbolsPerGroup = static_cast<int>(state.range(0));
  for (auto _ : state) {
    init_fec();
    const double before = residentMiB();
    for (uint32_t m = 0; m < 256; ++m)
      for (uint32_t r = 0; r < 128; ++r)
        for (int i = 0; i < symbolsPerGroup; ++i) receiveSymbol(m * 256 + r, i);
    const double after = residentMiB();
    const FecHeld held = fec_held();
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = after;
    state.counters["held_groups"] = static_cast<double>(held.groups);
    state.counters["held_MiB"] = static_cast<double>(held.bytes) / (1024.0 * 1024.0);
    free_fec();
  }
}

BENCHMARK(hostileGroupNumbering)->ArgName("symbols_per_group")->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
