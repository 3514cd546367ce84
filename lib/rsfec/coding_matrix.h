// A coefficient matrix ready to apply to whole symbols: out[o] = sum over i of c[o][i] * in[i],
// byte by byte, with the active kernel (ISA-L's vectorised loop or the product-table loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rsfec {

class CodingMatrix {
 public:
  CodingMatrix(int inputs, int outputs, std::vector<uint8_t> coefficients);

  void apply(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const;

 private:
  void applyTable(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const;
  void applyIsal(size_t symbolSize, const uint8_t* const* in, uint8_t* const* out) const;

  int inputs_;
  int outputs_;
  std::vector<uint8_t> coefficients_;  // outputs_ x inputs_, row-major
  // ISA-L's expanded form, 32 bytes per coefficient, read by its vector loop: kept on a cache line
  // boundary inside isalStorage_.
  uint8_t* isalTables() const;
  std::vector<uint8_t> isalStorage_;
};

}  // namespace rsfec
