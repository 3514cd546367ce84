/*
 * Passes the downloaded key and certificate pair to the DTLS and TLS clients, then to an optional
 * observer. The observer is swapped and called under one mutex, so a replacement never races a
 * call.
 */
#include "access/channel_identity.h"

#include <mutex>

#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"

namespace channel_identity {
namespace {
std::mutex observerMutex;
Observer observer;
}  // namespace

void install(std::vector<Transport::TransportBufferPtr>& pair) {
  DtlsClient::setCertArray(pair);
  TlsClient::setCertArray(pair);
  std::lock_guard<std::mutex> lock(observerMutex);
  if (observer) observer(pair);
}

void setObserver(Observer value) {
  std::lock_guard<std::mutex> lock(observerMutex);
  observer = std::move(value);
}

}  // namespace channel_identity
