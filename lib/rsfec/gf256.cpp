/*
 * Builds the GF(2^8) lookup tables once, on first use, and answers multiplication, inversion,
 * powers of alpha and Gauss-Jordan matrix inversion from them.
 */
#include "gf256.h"

#include <array>
#include <cstddef>
#include <utility>

namespace rsfec::gf {
namespace {

struct Tables {
  std::array<uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
  std::array<int, 256> log{};
  std::array<std::array<uint8_t, 256>, 256> product{};

  // Each step doubles x and reduces by 0x11D once bit 8 is set, so exp walks alpha^0..alpha^254
  // and log is its inverse. log[0] is left at 0, so zero operands are handled separately.
  Tables() {
    unsigned x = 1;
    for (int e = 0; e < 255; ++e) {
      exp[e] = exp[e + 255] = static_cast<uint8_t>(x);
      log[x] = e;
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // Every pair's product is computed ahead of time (64 KiB), so mul and mulRow are one lookup
    // each. A zero factor gives 0, since log has no value for zero.
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b)
        product[a][b] = (a && b) ? exp[log[a] + log[b]] : 0;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

uint8_t mul(uint8_t a, uint8_t b) { return tables().product[a][b]; }

// log a + log(inv a) = 255, which is 0 modulo 255. For a = 2, log is 1 and exp[254] is returned.
uint8_t inv(uint8_t a) { return tables().exp[255 - tables().log[a]]; }

uint8_t alphaPow(int e) { return tables().exp[e % 255]; }

const uint8_t* mulRow(uint8_t c) { return tables().product[c].data(); }

bool invert(std::vector<uint8_t>& m, int size) {
  // Gauss-Jordan on [m | I]; the identity half becomes the inverse.
  std::vector<uint8_t> id(static_cast<size_t>(size) * size, 0);
  for (int i = 0; i < size; ++i) id[i * size + i] = 1;
  auto at = [size](std::vector<uint8_t>& v, int r, int c) -> uint8_t& { return v[r * size + c]; };

  for (int col = 0; col < size; ++col) {
    int pivot = col;
    while (pivot < size && at(m, pivot, col) == 0) ++pivot;
    if (pivot == size) return false;
    if (pivot != col) {
      for (int c = 0; c < size; ++c) {
        std::swap(at(m, pivot, c), at(m, col, c));
        std::swap(at(id, pivot, c), at(id, col, c));
      }
    }
    const uint8_t scale = inv(at(m, col, col));
    for (int c = 0; c < size; ++c) {
      at(m, col, c) = mul(at(m, col, c), scale);
      at(id, col, c) = mul(at(id, col, c), scale);
    }
    for (int r = 0; r < size; ++r) {
      const uint8_t f = at(m, r, col);
      if (r == col || f == 0) continue;
      const uint8_t* fr = mulRow(f);
      for (int c = 0; c < size; ++c) {
        at(m, r, c) ^= fr[at(m, col, c)];
        at(id, r, c) ^= fr[at(id, col, c)];
      }
    }
  }
  m.swap(id);
  return true;
}

}  // namespace rsfec::gf
