#include "rsfec.h"

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "coding_matrix.h"
#include "generator.h"

namespace rsfec {
namespace {

bool validShape(int k, int n, size_t symbolSize) {
  return k >= 1 && k <= n && n <= kMaxSymbols && symbolSize <= static_cast<size_t>(INT_MAX);
}

// Which matrix: the repair rows of a shape, or the recovery rows for one set of received symbols.
struct MatrixKey {
  int k = 0, n = 0;
  bool recovery = false;
  std::array<uint64_t, 4> received{};  // bit i: symbol i is one of the k used (recovery only)

  void markReceived(int i) { received[i / 64] |= uint64_t{1} << (i % 64); }
  bool operator==(const MatrixKey&) const = default;
};

// Building a matrix costs a k x k inversion, more than coding a group of tunnel-sized symbols, and a
// connection keeps using the same few shapes and loss patterns: each thread keeps the latest ones.
class MatrixCache {
 public:
  template <typename Build>
  const CodingMatrix& get(const MatrixKey& key, Build build) {
    for (auto& entry : entries_)
      if (entry.key == key) return *entry.matrix;
    if (entries_.size() == kCapacity) entries_.erase(entries_.begin());
    entries_.push_back({key, std::make_unique<CodingMatrix>(build())});
    return *entries_.back().matrix;
  }

 private:
  static constexpr size_t kCapacity = 16;
  struct Entry {
    MatrixKey key;
    std::unique_ptr<CodingMatrix> matrix;
  };
  std::vector<Entry> entries_;
};

thread_local MatrixCache cache;

}  // namespace

bool encode(int k, int n, size_t symbolSize, const uint8_t* const* source, uint8_t* const* repair) {
  if (!validShape(k, n, symbolSize) || source == nullptr) return false;
  if (n == k) return true;
  if (repair == nullptr) return false;
  for (int i = 0; i < k; ++i)
    if (source[i] == nullptr) return false;
  for (int r = 0; r < n - k; ++r)
    if (repair[r] == nullptr) return false;

  MatrixKey key;
  key.k = k;
  key.n = n;
  const CodingMatrix& m = cache.get(key, [&] { return CodingMatrix(k, n - k, repairRows(k, n)); });
  m.apply(symbolSize, source, repair);
  return true;
}

bool decode(int k, int n, size_t symbolSize, const uint8_t* const* symbols, uint8_t* const* sourceOut) {
  if (!validShape(k, n, symbolSize) || symbols == nullptr || sourceOut == nullptr) return false;
  for (int i = 0; i < k; ++i)
    if (sourceOut[i] == nullptr) return false;

  // Use every received source symbol and as many repair symbols, lowest index first, as there are
  // erased source symbols.
  MatrixKey key;
  key.k = k;
  key.n = n;
  key.recovery = true;
  std::array<const uint8_t*, kMaxSymbols> in;
  std::array<uint8_t*, kMaxSymbols> out;
  int erased = 0;
  for (int i = 0; i < k; ++i) {
    if (symbols[i] == nullptr) {
      out[erased++] = sourceOut[i];
    } else {
      key.markReceived(i);
    }
  }
  int used = k - erased;
  for (int r = k; r < n && used < k; ++r) {
    if (symbols[r] == nullptr) continue;
    key.markReceived(r);
    ++used;
  }
  if (used < k) return false;

  for (int i = 0; i < k; ++i)
    if (symbols[i] != nullptr && sourceOut[i] != symbols[i]) std::memmove(sourceOut[i], symbols[i], symbolSize);
  if (erased == 0) return true;

  const CodingMatrix& m = cache.get(key, [&] {
    std::vector<int> receivedIndices, erasedIndices;
    for (int i = 0; i < n; ++i) {
      if (key.received[i / 64] >> (i % 64) & 1) receivedIndices.push_back(i);
      else if (i < k) erasedIndices.push_back(i);
    }
    return CodingMatrix(k, erased, recoveryRows(k, n, receivedIndices, erasedIndices));
  });
  int next = 0;
  for (int i = 0; i < n; ++i)
    if (key.received[i / 64] >> (i % 64) & 1) in[next++] = symbols[i];
  m.apply(symbolSize, in.data(), out.data());
  return true;
}

}  // namespace rsfec
