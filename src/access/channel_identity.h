// The client identity handed from the certificate download to the tunnel channels: two shared
// buffers, the private key PEM first and the certificate PEM second.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "dataplane/base/transport_buffer.h"

namespace channel_identity {

// Hands the pair to both channels (DTLS first, then TLS); each keeps its own copy.
void install(std::vector<Transport::TransportBufferPtr>& pair);

// Tests observe what the channels were given.
using Observer = std::function<void(const std::vector<Transport::TransportBufferPtr>&)>;
void setObserver(Observer observer);

}  // namespace channel_identity
