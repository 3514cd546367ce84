// The coefficient matrices of the code: which multiples of which symbols make up a wanted symbol.
#pragma once

#include <cstdint>
#include <vector>

namespace rsfec {

// Rows k..n-1 of the systematic generator matrix ((n-k) x k, row-major): repair symbol r is the sum
// over i of row[r-k][i] * source symbol i.
//
// It is OpenFEC's construction: the n x k Vandermonde matrix with rows x_r^0 .. x_r^(k-1) at the
// points x_0 = 0, x_r = alpha^(r-1), times the inverse of its top k x k block. Put differently, repair
// symbol r is the value at x_r of the polynomial of degree < k through the k source symbols.
std::vector<uint8_t> repairRows(int k, int n);

// The matrix that rebuilds the erased source symbols (listed in `erased`) from the k received
// symbols whose indices are in `received`: erased.size() x k, one row per erased source symbol.
// Empty when the received rows do not form an invertible matrix (cannot happen for distinct indices).
std::vector<uint8_t> recoveryRows(int k, int n, const std::vector<int>& received, const std::vector<int>& erased);

}  // namespace rsfec
