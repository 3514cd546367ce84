/*
 * Builds the systematic code's coefficient rows. repairRows inverts the top k x k Vandermonde
 * block and multiplies each lower Vandermonde row by that inverse. recoveryRows stacks the rows
 * that produced the received symbols, inverts that stack and keeps the rows of the erased sources.
 */
#include "generator.h"

#include <cstddef>

#include "gf256.h"

namespace rsfec {
namespace {

// Point 0 is zero, so row 0 is 1, 0, 0, ..., and later points are successive powers of alpha.
uint8_t point(int r) { return r == 0 ? 0 : gf::alphaPow(r - 1); }

// Row r of the Vandermonde matrix: x_r^0 .. x_r^(k-1).
void vandermondeRow(int r, int k, uint8_t* out) {
  const uint8_t x = point(r);
  uint8_t p = 1;
  for (int j = 0; j < k; ++j) {
    out[j] = p;
    p = gf::mul(p, x);
  }
}

}  // namespace

std::vector<uint8_t> repairRows(int k, int n) {
  std::vector<uint8_t> top(static_cast<size_t>(k) * k);
  for (int r = 0; r < k; ++r) vandermondeRow(r, k, &top[r * k]);
  if (!gf::invert(top, k)) return {};  // distinct points: never singular

  std::vector<uint8_t> rows(static_cast<size_t>(n - k) * k, 0);
  std::vector<uint8_t> v(k);
  for (int r = k; r < n; ++r) {
    vandermondeRow(r, k, v.data());
    uint8_t* out = &rows[(r - k) * k];
    for (int j = 0; j < k; ++j) {
      const uint8_t* vj = gf::mulRow(v[j]);
      // This is the row vector times the inverse: out[i] sums v[j] * top[j][i] over j, with XOR as
      // field addition.
      for (int i = 0; i < k; ++i) out[i] ^= vj[top[j * k + i]];
    }
  }
  return rows;
}

std::vector<uint8_t> recoveryRows(int k, int n, const std::vector<int>& received, const std::vector<int>& erased) {
  const std::vector<uint8_t> repair = repairRows(k, n);
  std::vector<uint8_t> m(static_cast<size_t>(k) * k, 0);
  for (int row = 0; row < k; ++row) {
    const int index = received[row];
    if (index < k) {
      m[row * k + index] = 1;
    } else {
      for (int i = 0; i < k; ++i) m[row * k + i] = repair[(index - k) * k + i];
    }
  }
  if (!gf::invert(m, k)) return {};

  std::vector<uint8_t> rows;
  rows.reserve(erased.size() * k);
  for (int e : erased) rows.insert(rows.end(), m.begin() + e * k, m.begin() + (e + 1) * k);
  return rows;
}

}  // namespace rsfec
