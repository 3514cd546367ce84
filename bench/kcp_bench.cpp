// Throughput of the KCP engine alone: two engines with the tunnel's settings joined in memory, a
// stream of 1400-byte frames pushed through, every datagram delivered or every tenth one lost.
// Counts the stream bytes that arrive in order.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "ikcp.h"

namespace {

struct Side {
  ikcpcb* kcp;
  std::vector<std::string> out;
};

int collect(const char* buf, int len, ikcpcb*, void* user) {
  static_cast<Side*>(user)->out.emplace_back(buf, len);
  return 0;
}

void setUp(Side& s) {
  s.kcp = ikcp_create(1, &s);
  ikcp_setoutput(s.kcp, collect);
  ikcp_nodelay(s.kcp, 1, 1, 2, 1);
  ikcp_wndsize(s.kcp, 2048, 2048);
  s.kcp->interval = 1;
  s.kcp->stream = 1;
  s.kcp->rx_minrto = 3000;
}

void carry(Side& from, Side& to, unsigned& counter, unsigned lossEvery) {
  for (auto& d : std::exchange(from.out, {}))
    if (lossEvery == 0 || ++counter % lossEvery != 0) ikcp_input(to.kcp, d.data(), static_cast<long>(d.size()));
}

void stream(benchmark::State& state) {
  const unsigned lossEvery = static_cast<unsigned>(state.range(0));
  const std::string frame(1400, 'x');
  char buf[4096];
  int64_t delivered = 0;
  for (auto _ : state) {
    Side a, b;
    setUp(a);
    setUp(b);
    unsigned counterAB = 0, counterBA = 0;
    const int64_t total = 8 << 20;
    int64_t sent = 0, got = 0;
    // One virtual millisecond per round: send what the window allows, exchange, update, read.
    for (uint32_t now = 0; got < total; ++now) {
      while (sent < total && ikcp_waitsnd(a.kcp) < 1024) sent += ikcp_send(a.kcp, frame.data(), 1400);
      ikcp_update(a.kcp, now);
      carry(a, b, counterAB, lossEvery);
      ikcp_update(b.kcp, now);
      carry(b, a, counterBA, lossEvery);
      for (int n; (n = ikcp_recv(b.kcp, buf, sizeof buf)) > 0;) got += n;
    }
    delivered += got;
    ikcp_release(a.kcp);
    ikcp_release(b.kcp);
  }
  state.SetBytesProcessed(delivered);
}

BENCHMARK(stream)->ArgName("loss_every")->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
