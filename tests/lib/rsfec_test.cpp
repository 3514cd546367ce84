// The Reed-Solomon codec: byte-exact repair symbols against the reference vectors, and decoding from
// every kind of erasure, with each multiply-add loop the build offers.
#include "rsfec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Symbols = std::vector<std::vector<uint8_t>>;

struct VectorCase {
  int k = 0, n = 0;
  size_t size = 0;
  Symbols source, repair;
};

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<VectorCase> readVectors(const std::string& path) {
  std::ifstream in(path);
  std::vector<VectorCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "case") {
      cases.emplace_back();
      words >> cases.back().k >> cases.back().n >> cases.back().size;
    } else if ((kind == "source" || kind == "repair") && !cases.empty()) {
      int index;
      std::string hex;
      words >> index >> hex;
      (kind == "source" ? cases.back().source : cases.back().repair).push_back(fromHex(hex));
    }
  }
  return cases;
}

Symbols randomSymbols(int count, size_t size, std::mt19937& rng) {
  Symbols out(count, std::vector<uint8_t>(size));
  for (auto& s : out)
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  return out;
}

template <typename V>
std::vector<const uint8_t*> constPointers(const V& symbols) {
  std::vector<const uint8_t*> p;
  for (const auto& s : symbols) p.push_back(s.data());
  return p;
}

std::vector<uint8_t*> pointers(Symbols& symbols) {
  std::vector<uint8_t*> p;
  for (auto& s : symbols) p.push_back(s.data());
  return p;
}

Symbols encodeAll(int k, int n, const Symbols& source) {
  Symbols repair(n - k, std::vector<uint8_t>(source[0].size()));
  auto in = constPointers(source);
  auto out = pointers(repair);
  EXPECT_TRUE(rsfec::encode(k, n, source[0].size(), in.data(), out.data()));
  Symbols all = source;
  all.insert(all.end(), repair.begin(), repair.end());
  return all;
}

// Decodes from the symbols whose indices are in `kept` and checks the sources come back.
void expectDecodes(int k, int n, const Symbols& all, const std::vector<int>& kept) {
  const size_t size = all[0].size();
  std::vector<const uint8_t*> present(n, nullptr);
  for (int i : kept) present[i] = all[i].data();
  Symbols out(k, std::vector<uint8_t>(size, 0xEE));
  auto outp = pointers(out);
  ASSERT_TRUE(rsfec::decode(k, n, size, present.data(), outp.data()));
  for (int i = 0; i < k; ++i) {
    ASSERT_EQ(out[i], all[i]) << "k=" << k << " n=" << n << " size=" << size << " source " << i;
  }
}

class RsfecTest : public ::testing::TestWithParam<rsfec::Kernel> {
 protected:
  void SetUp() override {
    if (!rsfec::kernelAvailable(GetParam())) GTEST_SKIP() << "kernel not in this build";
    previous_ = rsfec::activeKernel();
    ASSERT_TRUE(rsfec::setKernel(GetParam()));
  }
  void TearDown() override { rsfec::setKernel(previous_); }

  rsfec::Kernel previous_ = rsfec::Kernel::Table;
};

TEST_P(RsfecTest, ReproducesEveryReferenceVectorAndDecodesIt) {
  const std::string path = std::string(RSFEC_VECTORS_DIR) + "/rs-gf256.txt";
  if (!std::ifstream(path)) GTEST_SKIP() << "reference vectors not found at " << path;
  const auto cases = readVectors(path);
  ASSERT_FALSE(cases.empty());

  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(c.k) + " " + std::to_string(c.n) + " " + std::to_string(c.size));
    ASSERT_EQ(static_cast<int>(c.source.size()), c.k);
    ASSERT_EQ(static_cast<int>(c.repair.size()), c.n - c.k);
    const Symbols all = encodeAll(c.k, c.n, c.source);
    for (int r = 0; r < c.n - c.k; ++r) EXPECT_EQ(all[c.k + r], c.repair[r]) << "repair " << c.k + r;

    // The reference decoder's own patterns: the last sources erased, the first ones erased, then
    // random choices of exactly k symbols.
    const int lost = std::min(c.n - c.k, c.k);
    std::vector<int> all_indices(c.n);
    for (int i = 0; i < c.n; ++i) all_indices[i] = i;
    std::vector<int> tailErased, headErased;
    for (int i = 0; i < c.n; ++i) {
      if (i < c.k - lost || i >= c.k) tailErased.push_back(i);
      if (i >= lost) headErased.push_back(i);
    }
    expectDecodes(c.k, c.n, all, tailErased);
    expectDecodes(c.k, c.n, all, headErased);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(all_indices.begin(), all_indices.end(), rng);
      expectDecodes(c.k, c.n, all, {all_indices.begin(), all_indices.begin() + c.k});
    }
  }
}

TEST_P(RsfecTest, RepairCoefficientsMatchTheReferenceRows) {
  // Encoding unit vectors reads the generator rows out of the codec.
  struct Rows {
    int k, n;
    std::vector<std::vector<uint8_t>> rows;
  };
  const Rows expected[] = {
      {3, 5, {{0x0f, 0x08, 0x06}, {0x2d, 0x30, 0x1c}}},
      {4, 6, {{0x77, 0x40, 0x38, 0x0e}, {0xc7, 0xa7, 0x0d, 0x6c}}},
  };
  for (const auto& e : expected) {
    Symbols unit(e.k, std::vector<uint8_t>(e.k, 0));
    for (int i = 0; i < e.k; ++i) unit[i][i] = 1;
    const Symbols all = encodeAll(e.k, e.n, unit);
    for (int r = 0; r < e.n - e.k; ++r) EXPECT_EQ(all[e.k + r], e.rows[r]) << "k=" << e.k << " row " << r;
  }
}

TEST_P(RsfecTest, EveryChoiceOfKSymbolsDecodesForSmallGroups) {
  std::mt19937 rng(11);
  const std::pair<int, int> shapes[] = {{1, 2}, {1, 4}, {2, 3}, {2, 5}, {3, 5}, {4, 6}, {4, 8}, {5, 9}, {6, 10}};
  for (auto [k, n] : shapes) {
    const Symbols all = encodeAll(k, n, randomSymbols(k, 36, rng));
    // Walk all k-subsets of the n indices through a selection mask.
    std::vector<bool> mask(n, false);
    std::fill(mask.begin(), mask.begin() + k, true);
    do {
      std::vector<int> kept;
      for (int i = 0; i < n; ++i)
        if (mask[i]) kept.push_back(i);
      expectDecodes(k, n, all, kept);
    } while (std::prev_permutation(mask.begin(), mask.end()));
  }
}

TEST_P(RsfecTest, RandomErasuresUpToTheTunnelLimitsAtEverySymbolSize) {
  std::mt19937 rng(13);
  const size_t sizes[] = {32, 36, 100, 508, 1024, 1396, 1400};
  for (int k = 1; k <= rsfec::kMaxTunnelSource; k += (k < 4 ? 1 : 3)) {
    for (int n : {k, k + 1, k + 2, std::min(k + 4, rsfec::kMaxTunnelSymbols), rsfec::kMaxTunnelSymbols}) {
      if (n < k || n > rsfec::kMaxTunnelSymbols) continue;
      const size_t size = sizes[rng() % std::size(sizes)];
      const Symbols all = encodeAll(k, n, randomSymbols(k, size, rng));
      std::vector<int> indices(n);
      for (int i = 0; i < n; ++i) indices[i] = i;
      for (int round = 0; round < 4; ++round) {
        std::shuffle(indices.begin(), indices.end(), rng);
        const int keep = k + static_cast<int>(rng() % (n - k + 1));  // k or more survive
        expectDecodes(k, n, all, {indices.begin(), indices.begin() + keep});
      }
    }
  }
}

TEST_P(RsfecTest, SymbolSizesTheVectorLoopsHandleInPieces) {
  // Odd sizes and sizes around the vector widths take the loops' tail paths.
  std::mt19937 rng(17);
  for (size_t size : {1u, 15u, 16u, 17u, 31u, 33u, 63u, 65u, 1399u}) {
    const Symbols all = encodeAll(10, 12, randomSymbols(10, size, rng));
    expectDecodes(10, 12, all, {0, 1, 2, 3, 5, 6, 7, 9, 10, 11});
  }
}

TEST_P(RsfecTest, SingleSourceRepairsAreCopiesAndFullGroupsNeedNoRepair) {
  std::mt19937 rng(19);
  // k = 1: the polynomial is a constant, so every repair symbol equals the source.
  const Symbols one = encodeAll(1, 5, randomSymbols(1, 64, rng));
  for (int r = 1; r < 5; ++r) EXPECT_EQ(one[r], one[0]);
  expectDecodes(1, 5, one, {4});

  // n = k: nothing to compute, no repair buffers needed; decoding is a copy.
  const Symbols source = randomSymbols(6, 40, rng);
  auto in = constPointers(source);
  EXPECT_TRUE(rsfec::encode(6, 6, 40, in.data(), nullptr));
  expectDecodes(6, 6, source, {0, 1, 2, 3, 4, 5});
}

TEST_P(RsfecTest, DecodesInPlaceIntoTheReceivedBuffers) {
  std::mt19937 rng(31);
  const Symbols all = encodeAll(10, 12, randomSymbols(10, 1400, rng));
  Symbols buffers = all;  // what a receiver holds: the symbols, two of them lost
  std::vector<const uint8_t*> present = constPointers(buffers);
  present[3] = present[7] = nullptr;
  std::fill(buffers[3].begin(), buffers[3].end(), 0);
  std::fill(buffers[7].begin(), buffers[7].end(), 0);
  std::vector<uint8_t*> out = pointers(buffers);
  out.resize(10);
  ASSERT_TRUE(rsfec::decode(10, 12, 1400, present.data(), out.data()));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffers[i], all[i]) << "source " << i;
}

TEST_P(RsfecTest, LargestGroupTheCodecAccepts) {
  std::mt19937 rng(23);
  const int k = 200, n = 255;
  const Symbols all = encodeAll(k, n, randomSymbols(k, 32, rng));
  std::vector<int> kept;
  for (int i = 55; i < n; ++i) kept.push_back(i);  // the first 55 sources lost, all repairs used
  expectDecodes(k, n, all, kept);
}

TEST_P(RsfecTest, RefusesInvalidShapesMissingSymbolsAndNullPointers) {
  std::mt19937 rng(29);
  Symbols source = randomSymbols(4, 32, rng);
  Symbols repair(2, std::vector<uint8_t>(32));
  auto in = constPointers(source);
  auto out = pointers(repair);
  EXPECT_FALSE(rsfec::encode(0, 2, 32, in.data(), out.data()));
  EXPECT_FALSE(rsfec::encode(5, 4, 32, in.data(), out.data()));
  EXPECT_FALSE(rsfec::encode(4, 256, 32, in.data(), out.data()));
  EXPECT_FALSE(rsfec::encode(4, 6, 32, nullptr, out.data()));
  EXPECT_FALSE(rsfec::encode(4, 6, 32, in.data(), nullptr));
  std::vector<uint8_t*> holey = out;
  holey[1] = nullptr;
  EXPECT_FALSE(rsfec::encode(4, 6, 32, in.data(), holey.data()));

  const Symbols all = encodeAll(4, 6, source);
  std::vector<const uint8_t*> present = constPointers(all);
  present[0] = present[2] = present[5] = nullptr;  // three of six lost: only three left for k = 4
  Symbols decoded(4, std::vector<uint8_t>(32));
  auto dec = pointers(decoded);
  EXPECT_FALSE(rsfec::decode(4, 6, 32, present.data(), dec.data()));
  present[5] = all[5].data();
  EXPECT_FALSE(rsfec::decode(4, 6, 32, nullptr, dec.data()));
  EXPECT_FALSE(rsfec::decode(4, 6, 32, present.data(), nullptr));
  EXPECT_FALSE(rsfec::decode(0, 6, 32, present.data(), dec.data()));
  EXPECT_TRUE(rsfec::decode(4, 6, 32, present.data(), dec.data()));
}

INSTANTIATE_TEST_SUITE_P(Kernels, RsfecTest, ::testing::Values(rsfec::Kernel::Isal, rsfec::Kernel::Table),
                         [](const auto& info) { return info.param == rsfec::Kernel::Isal ? "Isal" : "Table"; });

}  // namespace
