// Systematic Reed-Solomon erasure codec over GF(2^8).
//
// Symbol i of a group of n is either source symbol i (i < k, sent as is) or repair symbol i (k <= i < n).
// The repair symbols are those of OpenFEC's "Reed-Solomon GF(2^m)" codec at m = 8 (RFC 5510 with
// the Vandermonde points 0, 1, alpha, alpha^2, ...), so groups interoperate with peers running it.
// Any k of the n symbols give back the k source symbols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rsfec {

// Limits the tunnel uses; the codec itself accepts 1 <= k <= n <= 255.
constexpr int kMaxTunnelSource = 20;
constexpr int kMaxTunnelSymbols = 24;
constexpr int kMaxSymbols = 255;

// Computes the n-k repair symbols (indices k..n-1) of k source symbols of symbolSize bytes.
// Returns false for invalid k/n or null pointers.
bool encode(int k, int n, size_t symbolSize, const uint8_t* const* source, uint8_t* const* repair);

// symbols: n pointers indexed by symbol index (source 0..k-1, repair k..n-1), null where erased.
// Writes the k source symbols into sourceOut[0..k-1] (each symbolSize bytes; a received source
// symbol is copied). Returns false when fewer than k symbols are present or k/n are invalid.
// sourceOut[i] may be symbols[i] itself (decoding in place); the buffers of the erased source symbols
// must not overlap any received symbol.
bool decode(int k, int n, size_t symbolSize, const uint8_t* const* symbols, uint8_t* const* sourceOut);

// The loop that multiplies symbols by field elements and adds them up. Vectorised (ISA-L) when the
// library was built with it, which is the default; the portable table loop is the fallback.
enum class Kernel { Table, Isal };
bool kernelAvailable(Kernel kernel);
// Chooses the loop for every later call in the process; false (and no change) when unavailable.
bool setKernel(Kernel kernel);
Kernel activeKernel();

}  // namespace rsfec
