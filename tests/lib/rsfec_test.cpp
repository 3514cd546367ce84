// The Reed-Solomon codec: byte-exact repair symbols against the reference vectors, and decoding from
// every kind of erasure, with each multiply-add loop the build offers.
#include "rsfec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Symbols = std::vector<std::vector<uint8_t>>;

// One case of the reference vectors file: the source symbols and OpenFEC's repair symbols for them.
struct VectorCase {
  int k = 0, n = 0;
  size_t size = 0;
  Symbols source, repair;
  std::string name() const {
    return "case " + std::to_string(k) + " " + std::to_string(n) + " " + std::to_string(size);
  }
};

bool fromHex(const std::string& hex, std::vector<uint8_t>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return false;
    out.push_back(static_cast<uint8_t>(std::stoi(pair, nullptr, 16)));
  }
  return true;
}

// Reads the file as its header describes it, strictly: a malformed or truncated file is an error,
// never a case quietly skipped. Returns the error ("" when the file reads whole).
std::string readVectors(const std::string& path, std::vector<VectorCase>& cases) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string line;
  int lineNumber = 0;
  auto where = [&] { return path + ":" + std::to_string(lineNumber) + ": "; };
  auto complete = [](const VectorCase& c) {
    return static_cast<int>(c.source.size()) == c.k && static_cast<int>(c.repair.size()) == c.n - c.k;
  };
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "case") {
      if (!cases.empty() && !complete(cases.back())) return where() + cases.back().name() + " is incomplete";
      VectorCase c;
      if (!(words >> c.k >> c.n >> c.size) || c.k < 1 || c.n < c.k || c.n > rsfec::kMaxSymbols || c.size == 0)
        return where() + "bad case line";
      cases.push_back(c);
    } else if (kind == "source" || kind == "repair") {
      if (cases.empty()) return where() + "symbol before any case";
      VectorCase& c = cases.back();
      Symbols& list = kind == "source" ? c.source : c.repair;
      const int expectedIndex = kind == "source" ? static_cast<int>(c.source.size()) : c.k + static_cast<int>(c.repair.size());
      const int limit = kind == "source" ? c.k : c.n;
      int index = -1;
      std::string hex;
      if (!(words >> index >> hex) || index != expectedIndex || index >= limit)
        return where() + kind + " symbol out of order or beyond " + c.name();
      std::vector<uint8_t> bytes;
      if (!fromHex(hex, bytes) || bytes.size() != c.size) return where() + "symbol is not " + std::to_string(c.size) + " bytes of hex";
      list.push_back(std::move(bytes));
    } else {
      return where() + "unknown line";
    }
  }
  if (cases.empty()) return path + ": no cases";
  if (!complete(cases.back())) return path + ": " + cases.back().name() + " is incomplete";
  return "";
}

// The file's source fill rule (xorshift32 over every byte of the case): the generated sources must
// equal the listed ones, which tells a damaged file from a codec fault.
Symbols fillRuleSources(int k, int n, size_t size) {
  uint32_t x = 0xA5A5A5A5u ^ (static_cast<uint32_t>(k) << 20) ^ (static_cast<uint32_t>(n) << 10) ^ static_cast<uint32_t>(size);
  Symbols out(k, std::vector<uint8_t>(size));
  for (auto& symbol : out) {
    for (auto& b : symbol) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x & 0xFF);
    }
  }
  return out;
}

// Where two symbols first differ, for a failure message that points at the byte.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      char text[64];
      std::snprintf(text, sizeof text, "byte %zu is %02x instead of %02x", i, got[i], want[i]);
      return text;
    }
  }
  return "equal";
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
    ASSERT_EQ(out[i], all[i]) << "k=" << k << " n=" << n << " size=" << size << " source " << i << ": "
                              << firstDifference(out[i], all[i]);
  }
}

// The reference vectors are part of the checkout: a missing or damaged file fails the test, it does
// not skip it.
void loadReferenceVectors(std::vector<VectorCase>& cases) {
  const std::string path = std::string(RSFEC_VECTORS_DIR) + "/rs-gf256.txt";
  const std::string error = readVectors(path, cases);
  ASSERT_EQ(error, "") << "the Reed-Solomon reference vectors (OpenFEC's output) are "
                          "tests/lib/vectors/rs-gf256.txt and must read whole";
}

std::string describe(const std::vector<int>& kept) {
  std::string text = "symbols";
  for (int i : kept) text += " " + std::to_string(i);
  return text;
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

TEST_P(RsfecTest, ReproducesEveryReferenceRepairSymbolByteForByte) {
  std::vector<VectorCase> cases;
  ASSERT_NO_FATAL_FAILURE(loadReferenceVectors(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name());
    ASSERT_EQ(c.source, fillRuleSources(c.k, c.n, c.size)) << "the file's sources break its fill rule: damaged file";
    const Symbols all = encodeAll(c.k, c.n, c.source);
    for (int r = 0; r < c.n - c.k; ++r) {
      ASSERT_EQ(all[c.k + r], c.repair[r]) << "repair " << c.k + r << ": " << firstDifference(all[c.k + r], c.repair[r]);
    }
  }
}

// The patterns the reference decoder was checked with (the file's DECODER CHECKS), each a choice of
// the symbols that survive; the random one is drawn as many times as the reference decoder's was.
// The orders it was fed them in (by index, repairs first, all at once) are one pattern here: this
// decoder takes the surviving set at once.
struct DecodePattern {
  const char* name;
  int rounds;  // random patterns are drawn this many times
  bool (*applies)(int k, int n);
  std::vector<int> (*survivors)(int k, int n, std::mt19937& rng);
};

int erasedSources(int k, int n) { return std::min(n - k, k); }

const DecodePattern kReferenceDecodePatterns[] = {
    {"all repairs, the last sources erased", 1, [](int k, int n) { return n > k; },
     [](int k, int n, std::mt19937&) {
       std::vector<int> kept;
       for (int i = 0; i < n; ++i)
         if (i < k - erasedSources(k, n) || i >= k) kept.push_back(i);
       return kept;
     }},
    {"the first sources erased", 1, [](int k, int n) { return n > k; },
     [](int k, int n, std::mt19937&) {
       std::vector<int> kept;
       for (int i = erasedSources(k, n); i < n; ++i) kept.push_back(i);
       return kept;
     }},
    {"exactly k symbols, sources and repairs mixed", 3, [](int k, int n) { return n > k; },
     [](int k, int n, std::mt19937& rng) {
       std::vector<int> indices(n);
       for (int i = 0; i < n; ++i) indices[i] = i;
       for (;;) {
         std::shuffle(indices.begin(), indices.end(), rng);
         std::vector<int> kept(indices.begin(), indices.begin() + k);
         const bool anySource = std::any_of(kept.begin(), kept.end(), [k](int i) { return i < k; });
         const bool anyRepair = std::any_of(kept.begin(), kept.end(), [k](int i) { return i >= k; });
         if (anyRepair && (anySource || k == 1)) return kept;
       }
     }},
    {"repair symbols only", 1, [](int k, int n) { return n - k >= k; },
     [](int k, int n, std::mt19937&) {
       std::vector<int> kept;
       for (int i = k; i < n; ++i) kept.push_back(i);
       return kept;
     }},
};

TEST_P(RsfecTest, DecodesTheReferenceSymbolsInEveryPatternOfTheReferenceDecoder) {
  std::vector<VectorCase> cases;
  ASSERT_NO_FATAL_FAILURE(loadReferenceVectors(cases));
  std::mt19937 rng(7);
  int repairOnlyCases = 0;
  for (const auto& c : cases) {
    // The file's own symbols, not this encoder's: decoding must not lean on its own repair output.
    Symbols all = c.source;
    all.insert(all.end(), c.repair.begin(), c.repair.end());
    for (const auto& pattern : kReferenceDecodePatterns) {
      if (!pattern.applies(c.k, c.n)) continue;
      for (int round = 0; round < pattern.rounds; ++round) {
        const std::vector<int> kept = pattern.survivors(c.k, c.n, rng);
        if (std::all_of(kept.begin(), kept.end(), [&c](int i) { return i >= c.k; })) ++repairOnlyCases;
        SCOPED_TRACE(c.name() + ", " + pattern.name + ", " + describe(kept));
        ASSERT_NO_FATAL_FAILURE(expectDecodes(c.k, c.n, all, kept));
      }
    }
  }
  EXPECT_GT(repairOnlyCases, 0) << "the file has no case that decodes from repair symbols alone";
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
