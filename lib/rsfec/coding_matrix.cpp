#include "coding_matrix.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "gf256.h"
#include "rsfec.h"

#ifdef RSFEC_HAVE_ISAL
#include <immintrin.h>
#include <isa-l/erasure_code.h>
#endif

namespace rsfec {
namespace {

#ifdef RSFEC_HAVE_ISAL
std::atomic<Kernel> kernelInUse{Kernel::Isal};
#else
std::atomic<Kernel> kernelInUse{Kernel::Table};
#endif

#ifdef RSFEC_HAVE_ISAL
// ISA-L's AVX-512 and AVX2 loops return with the upper vector state dirty; the plain SSE code that
// follows (our callers are compiled for baseline x86-64) then pays a transition on every vector
// instruction, which cost a decode of four 1400-byte symbols about half of its time.
__attribute__((target("avx"))) void clearUpperVectorState() { _mm256_zeroupper(); }

const bool cpuHasAvx = [] {
  __builtin_cpu_init();  // we may run before the compiler runtime's own constructor
  return __builtin_cpu_supports("avx") != 0;
}();
#endif

}  // namespace

bool kernelAvailable(Kernel kernel) {
#ifdef RSFEC_HAVE_ISAL
  return true;
#else
  return kernel == Kernel::Table;
#endif
}

bool setKernel(Kernel kernel) {
  if (!kernelAvailable(kernel)) return false;
  kernelInUse.store(kernel, std::memory_order_relaxed);
  return true;
}

Kernel activeKernel() { return kernelInUse.load(std::memory_order_relaxed); }

CodingMatrix::CodingMatrix(int inputs, int outputs, std::vector<uint8_t> coefficients)
    : inputs_(inputs), outputs_(outputs), coefficients_(std::move(coefficients)) {
#ifdef RSFEC_HAVE_ISAL
  if (outputs_ > 0) {
    isalStorage_.resize(static_cast<size_t>(32) * inputs_ * outputs_ + 63);
    ec_init_tables(inputs_, outputs_, coefficients_.data(), isalTables());
  }
#endif
}

uint8_t* CodingMatrix::isalTables() const {
  const auto address = reinterpret_cast<uintptr_t>(isalStorage_.data());
  return reinterpret_cast<uint8_t*>((address + 63) & ~uintptr_t{63});
}

void CodingMatrix::apply(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const {
  if (outputs_ == 0 || symbolSize == 0) return;
  if (activeKernel() == Kernel::Isal && !isalStorage_.empty())
    applyIsal(symbolSize, in, out);
  else
    applyTable(symbolSize, in, out);
}

void CodingMatrix::applyTable(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const {
  for (int o = 0; o < outputs_; ++o) {
    uint8_t* dst = out[o];
    std::memset(dst, 0, symbolSize);
    const uint8_t* row = &coefficients_[static_cast<size_t>(o) * inputs_];
    for (int i = 0; i < inputs_; ++i) {
      const uint8_t c = row[i];
      const uint8_t* src = in[i];
      if (c == 0) continue;
      if (c == 1) {
        for (size_t t = 0; t < symbolSize; ++t) dst[t] ^= src[t];
        continue;
      }
      const uint8_t* product = gf::mulRow(c);
      for (size_t t = 0; t < symbolSize; ++t) dst[t] ^= product[src[t]];
    }
  }
}

void CodingMatrix::applyIsal(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const {
#ifdef RSFEC_HAVE_ISAL
  // ISA-L takes non-const pointer arrays but only reads the sources and the tables.
  ec_encode_data(static_cast<int>(symbolSize), inputs_, outputs_, isalTables(),
                 const_cast<uint8_t**>(in), const_cast<uint8_t**>(out));
  if (cpuHasAvx) clearUpperVectorState();
#endif
}

}  // namespace rsfec
