// The client identity handed from the certificate download to the tunnel channels: two shared
// buffers, the private key PEM first and the certificate PEM second.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#ifdef EDGE_HAVE_TRANSPORT_BUFFER
#include "dataplane/TransportNs.h"
#else
// Stand-in until the transport's buffer type is in the tree; same shape and ownership rules.
class TransportBuffer {
 public:
  TransportBuffer(bool n_free, char* data, int len) : data(data), len(len), n_free(n_free) {}
  ~TransportBuffer() {
    if (n_free) delete[] data;
    data = nullptr;
  }
  TransportBuffer(const TransportBuffer&) = delete;
  TransportBuffer& operator=(const TransportBuffer&) = delete;

  char* data;
  int len;
  bool n_free;
};
namespace Transport {
using TransportBufferPtr = std::shared_ptr<TransportBuffer>;
}
#endif

namespace channel_identity {

// Hands the pair to both channels (DTLS first, then TLS); each keeps its own copy.
void install(std::vector<Transport::TransportBufferPtr>& pair);

// Tests observe what the channels were given.
using Observer = std::function<void(const std::vector<Transport::TransportBufferPtr>&)>;
void setObserver(Observer observer);

}  // namespace channel_identity
