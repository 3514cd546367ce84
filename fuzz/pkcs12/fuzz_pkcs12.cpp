// Client-certificate bundles as the certificate download hands them over.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "access/pkcs12.h"
#include "edge_deployment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  std::vector<std::shared_ptr<TransportBuffer>> pair;
  const int parsed = parseP12(bytes.data(), static_cast<int>(bytes.size()), deployment::kBundlePassword, pair);
  // Both or nothing.
  if ((parsed == 1 && pair.size() != 2) || (parsed != 1 && !pair.empty())) __builtin_trap();
  return 0;
}
