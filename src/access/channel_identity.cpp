#include "access/channel_identity.h"

#include <mutex>

#ifdef EDGE_HAVE_CHANNELS
#include "dataplane/dtls_client.h"
#include "dataplane/tls_client.h"
#endif

namespace channel_identity {
namespace {
std::mutex observerMutex;
Observer observer;
}  // namespace

void install(std::vector<Transport::TransportBufferPtr>& pair) {
#ifdef EDGE_HAVE_CHANNELS
  DtlsClient::setCertArray(pair);
  TlsClient::setCertArray(pair);
#endif
  std::lock_guard<std::mutex> lock(observerMutex);
  if (observer) observer(pair);
}

void setObserver(Observer value) {
  std::lock_guard<std::mutex> lock(observerMutex);
  observer = std::move(value);
}

}  // namespace channel_identity
