/*
 * Sets up a session's receiver, datagram burst and sender. The receiver and the burst are wired
 * into the session's UdpIo or TcpIo under the session's lock, and the sender starts last. At
 * teardown the sender ends first, then Forget detaches the I/O from the receiver and the burst
 * before they are destroyed.
 */
#include "transport_server/session_threads.h"

#include <mutex>

#include "transport_server/access_point.h"
#include "transport_server/dtls_io.h"
#include "transport_server/tls_io.h"

SessionThreads::SessionThreads(Session& s, int sock, int tun, UdpIo* udp, TcpIo* tcp) : burst_(sock), forget_{udp, tcp} {
  if (udp != nullptr) {
    datagrams_.emplace(sock);
    burst_.setPeer(udp->peer);
    // The session thread's I/O reads these pointers under this lock.
    std::lock_guard lock(s.lock.mutex);
    udp->receiver = &*datagrams_;
    udp->burst = &burst_;
  }
  if (tcp != nullptr) {
    stream_.emplace(sock);
    std::lock_guard lock(s.lock.mutex);
    tcp->receiver = &*stream_;
  }
  // Started only after the wiring, so its first burst finds the burst and receiver already set.
  sender_.emplace(s, tun, udp, tcp);
}

// Runs after sender_ is destroyed, being declared before it, and before the receivers and the
// burst, which are declared before it.
SessionThreads::Forget::~Forget() {
  if (udp != nullptr) udp->restart();
  if (tcp != nullptr) {
    tcp->receiver = nullptr;
    tcp->current = nullptr;
  }
}

// Exactly one of the two receivers exists: the datagram receiver over DTLS, the stream receiver
// over TLS.
int SessionThreads::readyFd() const { return datagrams_ ? datagrams_->readyFd() : stream_->readyFd(); }

void SessionThreads::drainReady() { datagrams_ ? datagrams_->drainReady() : stream_->drainReady(); }
