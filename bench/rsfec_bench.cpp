// Encode and decode throughput of our Reed-Solomon codec (both multiply-add loops) beside ISA-L's own
// encoder on its own matrix, for the tunnel's group shapes: k source symbols, two repair symbols,
// 1400-byte symbols. Throughput counts the k source symbols of a group per iteration.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rsfec.h"

namespace {

constexpr int kRepair = 2;
constexpr size_t kSymbolSize = 1400;
static_assert(32 * 20 * kRepair <= kSymbolSize, "ISA-L's tables for k <= 20 fit one symbol slot");

// Symbols, each starting on a cache line, as a receiver's buffers would: the vector loops are
// sensitive to how their stores straddle lines, so every variant gets the same layout.
class Symbols {
 public:
  explicit Symbols(int count) : block_(static_cast<size_t>(count) * kStride + 64) {
    auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block_.data()) + 63) & ~uintptr_t{63});
    for (int i = 0; i < count; ++i) pointers_.push_back(base + static_cast<size_t>(i) * kStride);
  }
  uint8_t* operator[](int i) const { return pointers_[i]; }
  std::vector<uint8_t*>& pointers() { return pointers_; }

 private:
  static constexpr size_t kStride = (kSymbolSize + 63) / 64 * 64;
  std::vector<uint8_t> block_;
  std::vector<uint8_t*> pointers_;
};

struct Group {
  explicit Group(int k) : k(k), n(k + kRepair), storage(n), pointers(storage.pointers()) {
    std::mt19937 rng(k);
    for (int i = 0; i < n; ++i)
      for (size_t b = 0; b < kSymbolSize; ++b) storage[i][b] = static_cast<uint8_t>(rng());
  }
  const uint8_t* const* source() const { return pointers.data(); }
  uint8_t* const* repair() { return pointers.data() + k; }

  int k, n;
  Symbols storage;
  std::vector<uint8_t*>& pointers;
};

void useKernel(benchmark::State& state, rsfec::Kernel kernel) {
  if (!rsfec::setKernel(kernel)) state.SkipWithError("kernel not in this build");
}

void countBytes(benchmark::State& state, int k) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(kSymbolSize));
}

void encode(benchmark::State& state, rsfec::Kernel kernel) {
  useKernel(state, kernel);
  Group g(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rsfec::encode(g.k, g.n, kSymbolSize, g.source(), g.repair());
    benchmark::ClobberMemory();
  }
  countBytes(state, g.k);
}

// The first two source symbols lost; rebuilt from the rest and both repair symbols.
void decode(benchmark::State& state, rsfec::Kernel kernel) {
  useKernel(state, kernel);
  Group g(static_cast<int>(state.range(0)));
  rsfec::encode(g.k, g.n, kSymbolSize, g.source(), g.repair());
  std::vector<const uint8_t*> received(g.pointers.begin(), g.pointers.end());
  received[0] = received[1] = nullptr;
  Symbols lost(2);
  std::vector<uint8_t*> outPointers(g.pointers.begin(), g.pointers.begin() + g.k);  // received sources stay in place
  outPointers[0] = lost[0];
  outPointers[1] = lost[1];
  for (auto _ : state) {
    rsfec::decode(g.k, g.n, kSymbolSize, received.data(), outPointers.data());
    benchmark::ClobberMemory();
  }
  countBytes(state, g.k);
}

// ISA-L's encoder with its own Reed-Solomon matrix, tables prepared once: the vector loop alone.
void isalEncode(benchmark::State& state) {
  Group g(static_cast<int>(state.range(0)));
  std::vector<uint8_t> matrix(static_cast<size_t>(g.n) * g.k);
  Symbols tables(1);  // 32 bytes per coefficient fit one symbol slot; aligned like the codec's tables
  gf_gen_rs_matrix(matrix.data(), g.n, g.k);
  ec_init_tables(g.k, kRepair, &matrix[static_cast<size_t>(g.k) * g.k], tables[0]);
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kSymbolSize), g.k, kRepair, tables[0], g.pointers.data(), g.pointers.data() + g.k);
    benchmark::ClobberMemory();
  }
  countBytes(state, g.k);
}

// ISA-L rebuilding the same two lost symbols with recovery tables prepared once.
void isalDecode(benchmark::State& state) {
  Group g(static_cast<int>(state.range(0)));
  const int k = g.k;
  std::vector<uint8_t> matrix(static_cast<size_t>(g.n) * k);
  gf_gen_rs_matrix(matrix.data(), g.n, k);
  std::vector<uint8_t> sub(static_cast<size_t>(k) * k), inverse(static_cast<size_t>(k) * k);
  std::vector<uint8_t*> in;
  for (int row = 0, index = 2; row < k; ++row, ++index) {  // symbols 2..k+1 survive
    std::copy_n(&matrix[static_cast<size_t>(index) * k], k, &sub[static_cast<size_t>(row) * k]);
    in.push_back(g.pointers[index]);
  }
  gf_invert_matrix(sub.data(), inverse.data(), k);
  Symbols tables(1);
  ec_init_tables(k, 2, inverse.data(), tables[0]);  // rows 0 and 1: the lost sources
  Symbols lost(2);
  uint8_t* outPointers[2] = {lost[0], lost[1]};
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kSymbolSize), k, 2, tables[0], in.data(), outPointers);
    benchmark::ClobberMemory();
  }
  countBytes(state, k);
}

void shapes(benchmark::internal::Benchmark* b) { b->ArgName("k")->Arg(4)->Arg(10)->Arg(20); }

BENCHMARK_CAPTURE(encode, isal_loop, rsfec::Kernel::Isal)->Apply(shapes);
BENCHMARK_CAPTURE(encode, table_loop, rsfec::Kernel::Table)->Apply(shapes);
BENCHMARK(isalEncode)->Name("isal_reference_encode")->Apply(shapes);
BENCHMARK_CAPTURE(decode, isal_loop, rsfec::Kernel::Isal)->Apply(shapes);
BENCHMARK_CAPTURE(decode, table_loop, rsfec::Kernel::Table)->Apply(shapes);
BENCHMARK(isalDecode)->Name("isal_reference_decode")->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
