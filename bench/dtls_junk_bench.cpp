// What a flood of junk datagrams (full-size records of the session's short header, random bytes)
// costs an established DTLS 1.3 session of the library the client is built with, per datagram:
// while real records authenticate between them, and once nothing has authenticated for a while
// (a long loss: the library then also tries each failing record in later windows of record
// numbers). Two sessions joined in memory; run it on the stock library too with
// LD_LIBRARY_PATH=<deps>/wolfssl-stock/lib for the comparison.
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dtls_joined_sessions.h"
#include "edge_deployment.h"

namespace {

constexpr size_t kJunkSize = 1400;
constexpr int kJunkPerRecord = 10;

std::vector<std::vector<char>> junkDatagrams() {
  std::minstd_rand random(20261214);
  std::vector<std::vector<char>> all(64, std::vector<char>(kJunkSize));
  for (std::vector<char>& d : all) {
    for (char& b : d) b = static_cast<char>(random());
    d[0] = 0x2f;  // fixed bits 001, 16-bit number, length present, epoch bits 3
    d[3] = static_cast<char>((kJunkSize - 5) >> 8);
    d[4] = static_cast<char>(kJunkSize - 5);
  }
  return all;
}

// Reads one junk datagram at the client; the junk is copied onto the way as a received one is.
void readJunk(dtls_pair::JoinedSessions& s, const std::vector<char>& junk) {
  char record[2048];
  s.down().datagrams.push_back(junk);
  benchmark::DoNotOptimize(wolfSSL_read(s.client(), record, sizeof record));
}

// A real record of kJunkSize from the access point's side, read by the client.
void carryRecord(dtls_pair::JoinedSessions& s) {
  static char data[kJunkSize - 64] = {};
  char record[2048];
  wolfSSL_write(s.server(), data, sizeof data);
  while (!s.down().datagrams.empty()) wolfSSL_read(s.client(), record, sizeof record);
}

// Sets the sessions up; on failure the benchmark says why and skips.
bool opened(dtls_pair::JoinedSessions& s, benchmark::State& state) {
  std::string why;
  if (s.join(&why)) return true;
  state.SkipWithError(why.c_str());
  return false;
}

void BM_JunkBetweenRecords(benchmark::State& state) {
  dtls_pair::JoinedSessions s;
  if (!opened(s, state)) return;
  const auto junk = junkDatagrams();
  size_t next = 0;
  for (auto _ : state) {
    carryRecord(s);  // not timed: keeps records authenticating between the junk
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kJunkPerRecord; ++i) readJunk(s, junk[next++ % junk.size()]);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           kJunkPerRecord);
  }
}
BENCHMARK(BM_JunkBetweenRecords)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_JunkAfterALongSilence(benchmark::State& state) {
  dtls_pair::JoinedSessions s;
  if (!opened(s, state)) return;
  const auto junk = junkDatagrams();
  carryRecord(s);
  for (int i = 0; i < 32; ++i) readJunk(s, junk[i % junk.size()]);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // nothing authenticates meanwhile
  size_t next = 0;
  for (auto _ : state) readJunk(s, junk[next++ % junk.size()]);
}
BENCHMARK(BM_JunkAfterALongSilence)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
