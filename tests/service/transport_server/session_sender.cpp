/*
 * A thread of its own that waits for the device or a stop. It reads a burst of device reads, each
 * stored behind its length, then takes the session's lock once and passes each IPv4 packet of each
 * read to the session with output held. It then sends the held records, over DTLS as one burst of
 * datagrams and over TLS as one send, reports lost sends, and on any failure flags itself, wakes
 * the session thread and ends. The destructor stops it through the eventfd.
 */
#include "transport_server/session_sender.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/line_protocol.h"
#include "transport_server/access_point.h"
#include "transport_server/dtls_io.h"
#include "transport_server/tls_io.h"

using edge_test::line::recordEvent;

SessionSender::SessionSender(Session& s, int tun, UdpIo* udp, TcpIo* tcp)
    : s_(s), tun_(tun), udp_(udp), tcp_(tcp), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

SessionSender::~SessionSender() {
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
}

// Over TLS a stream cut the tests ask for (split) must reach the wire as two writes: no holding.
void SessionSender::hold(bool on) {
  if (udp_ != nullptr) udp_->holding = on;
  if (tcp_ != nullptr) tcp_->holding = on && !split.load();
}

void SessionSender::run() {
  pthread_setname_np(pthread_self(), "ap-send");
  std::vector<char> buf(kBurstBytes);
  std::vector<char> packet(65536);
  for (;;) {
    pollfd fds[2] = {{tun_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    ::poll(fds, 2, kWaitMs);
    // A stop is looked at first, so it ends the thread even while the device is readable.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The burst's reads first, then the session's lock once for all of them.
    size_t used = 0;
    int reads = 0;
    // Stops after 64 reads, when the buffer lacks room for another full-size read and its length,
    // or when a read returns nothing.
    while (reads < kReadsPerBurst && buf.size() - used >= sizeof(size_t) + kTunOffloadReadSize) {
      const ssize_t r = ::read(tun_, buf.data() + used + sizeof(size_t), kTunOffloadReadSize);
      if (r <= 0) break;
      const size_t n = static_cast<size_t>(r);
      // The length is stored before the data: a 1500-byte read takes sizeof(size_t) + 1500 bytes
      // of buf.
      std::memcpy(buf.data() + used, &n, sizeof n);
      used += sizeof n + n;
      ++reads;
    }
    bool ok = true;
    // Flagged, so the session thread hands over the lock between records instead of taking it
    // again.
    std::unique_lock lock = s_.lock.lockForSender();
    hold(true);
    for (size_t at = 0; at < used && ok;) {
      size_t r = 0;
      std::memcpy(&r, buf.data() + at, sizeof r);
      // A read may stand for a train of TCP segments: each goes on as the packet it stands for.
      const TunOffloadRead packets(buf.data() + at + sizeof r, r);
      at += sizeof r + r;
      for (int k = 0; k < packets.packets() && ok; ++k) {
        const int n = packets.packet(k, packet.data(), packet.size());
        // Skips an empty piece and any packet whose version nibble is not 4.
        if (n < 1 || (static_cast<unsigned char>(packet[0]) >> 4) != 4) continue;
        // The first failed packet stops the rest of the burst.
        ok = s_.fromTun(packet.data(), static_cast<size_t>(n));
      }
    }
    // The delivery's held groups and segments are encrypted while output is still held, so they
    // leave with the burst.
    s_.endOfBurst();
    hold(false);
    if (udp_ != nullptr) {
      udp_->burst->flush();
      int error = 0;
      const int lost = udp_->burst->takeFailed(&error);
      // Sends that the burst reports lost are counted against the session, with the errno it
      // reports.
      if (lost > 0) s_.sendsFailed(lost, std::string("sendmmsg: ") + std::strerror(error), 0);
    }
    if (tcp_ != nullptr && !tcp_->held.empty()) {
      const size_t bytes = tcp_->held.size();
      if (!tcp_->flush()) {
        s_.sendsFailed(1, std::string("send: ") + std::strerror(errno), bytes);
        ok = false;
      }
    }
    // The failure is recorded and flagged, then the session thread is woken so it sees failed().
    if (!ok) {
      recordEvent("write_failed");
      failed_.store(true);
      wake();
      return;
    }
  }
}
