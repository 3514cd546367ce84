// A byte buffer handed between threads (what a channel read gives, a key or certificate PEM).
#pragma once

#include <string.h>

#include <memory>

// Owns `data` (new[]) when n_free is set.
class TransportBuffer {
 public:
  TransportBuffer(bool n_free, char* data, int len) : data(data), len(len), n_free(n_free) {}
  ~TransportBuffer() {
    if (secret_ && data != nullptr && len > 0) explicit_bzero(data, static_cast<size_t>(len));
    if (n_free) delete[] data;
    data = nullptr;
  }
  TransportBuffer(const TransportBuffer&) = delete;
  TransportBuffer& operator=(const TransportBuffer&) = delete;

  // Key material: its bytes are wiped before the buffer lets go of them.
  void markSecret() { secret_ = true; }
  bool secret() const { return secret_; }

  char* data;
  int len;
  bool n_free;

 private:
  bool secret_ = false;
};

namespace Transport {
using TransportBufferPtr = std::shared_ptr<TransportBuffer>;
}  // namespace Transport
