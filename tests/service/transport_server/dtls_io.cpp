#include "transport_server/dtls_io.h"

#include "transport_server/access_point.h"
#include "transport_server/options.h"

#include "dataplane/channel/dtls_datagram_check.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool isClientHello(const char* d, ssize_t n) {
  // DTLS record header (13 bytes) of a handshake record whose message is a ClientHello.
  return n > 13 && static_cast<unsigned char>(d[0]) == 22 && static_cast<unsigned char>(d[13]) == 1;
}

namespace {

bool samePeer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int udpRecv(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<UdpIo*>(ctx);
  if (!io->first.empty()) {
    const int n = std::min<int>(sz, static_cast<int>(io->first.size()));
    std::memcpy(buf, io->first.data(), static_cast<size_t>(n));
    io->first.clear();
    return n;
  }
  for (;;) {
    int length = 0, slot = 0;
    DatagramBatch* b = io->current;
    while (const char* d = b->nextDatagram(&length, &slot)) {
      if (samePeer(b->from[slot], io->peer)) {
        // Records that do not fit their datagram: refused before the library sees them.
        if (!dtls_check::recordsFitDatagram(reinterpret_cast<const uint8_t*>(d), static_cast<size_t>(length))) continue;
        const int n = std::min(sz, length);
        std::memcpy(buf, d, static_cast<size_t>(n));
        if ((static_cast<unsigned char>(d[0]) & 0xe0) == 0x20) io->handedEpochBits = static_cast<uint8_t>(d[0] & 0x03);
        return n;
      }
      if (isClientHello(d, length)) {
        io->newcomer.assign(d, d + length);
        io->newcomerAddr = b->from[slot];
        return WOLFSSL_CBIO_ERR_WANT_READ;
      }
    }
    if (io->receiver != nullptr) {
      // During a session: the receiver's batches, in the order received.
      if (b != &io->own) io->receiver->giveBack(b);
      DatagramBatch* next = io->receiver->take();
      io->current = next != nullptr ? next : &io->own;
      if (next == nullptr) return WOLFSSL_CBIO_ERR_WANT_READ;
      continue;
    }
    if (io->own.receive(io->sock) != Receive::Got) return WOLFSSL_CBIO_ERR_WANT_READ;
  }
}

int udpSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<UdpIo*>(ctx);
  const auto first = static_cast<unsigned char>(buf[0]);
  if (sz > 0 && (first & 0xe0) == 0x20 && (first & 0x03) == ((io->sentEpochBits + 1) & 0x03)) {
    io->sentEpochBits = first & 0x03;
    ++keyUpdatesSent;
  }
  if (io->burst != nullptr) {
    if (io->holding && !io->sessionMessages && io->burst->add(buf, static_cast<size_t>(sz))) return sz;
    io->burst->flush();
  }
  // A key update (35 bytes under the application's keys) or an acknowledgement (of one record or
  // more: 40 bytes and 16 more per further record) of the session's own that "drop_renewal_messages"
  // takes is lost on the way.
  const bool renewalMessage = sz == 35 || (sz >= 40 && (sz - 40) % 16 == 0);
  if (dropRenewalMessages && io->sessionMessages && renewalMessage) return sz;
  const ssize_t n = ::sendto(io->sock, buf, static_cast<size_t>(sz), 0, reinterpret_cast<sockaddr*>(&io->peer),
                             sizeof io->peer);
  if (n < 0) return errno == EAGAIN ? WOLFSSL_CBIO_ERR_WANT_WRITE : WOLFSSL_CBIO_ERR_GENERAL;
  for (int copy = 1; io->sessionMessages && !opt.libraryDefaults && copy < 3; ++copy) {
    (void)::sendto(io->sock, buf, static_cast<size_t>(sz), 0, reinterpret_cast<sockaddr*>(&io->peer), sizeof io->peer);
  }
  return static_cast<int>(n);
}
