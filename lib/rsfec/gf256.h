// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), alpha = 0x02.
#pragma once

#include <cstdint>
#include <vector>

namespace rsfec::gf {

uint8_t mul(uint8_t a, uint8_t b);
uint8_t inv(uint8_t a);  // a != 0
uint8_t alphaPow(int e);  // alpha^e, e >= 0

// Row i of the full product table: mulRow(c)[x] == mul(c, x).
const uint8_t* mulRow(uint8_t c);

// Square matrix, row-major. Inverts in place; false when singular.
bool invert(std::vector<uint8_t>& m, int size);

}  // namespace rsfec::gf
