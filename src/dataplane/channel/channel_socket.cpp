/*
 * Gives a channel socket its stop and its waits: requestStop raises an atomic flag for cheap
 * checks on each receive and writes the eventfd, and waitReady polls the socket together with that
 * eventfd. An eventfd polls readable while its counter is non-zero, so one stop wakes every later
 * wait too.
 */
#include "dataplane/channel/channel_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

uint64_t channelNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds of the monotonic clock: 2 s and 500000000 ns give 2500.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

ChannelSocket::ChannelSocket() { stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ChannelSocket::~ChannelSocket() {
  // The sender thread never outlives its socket: the stop reaches every wait of it.
  if (batch.sender.thread.joinable()) {
    requestStop();
    batch.sender.thread.join();
  }
  closeSocket();
  if (stopFd >= 0) ::close(stopFd);
}

void ChannelSocket::requestStop() {
  stopRequested = true;
  uint64_t one = 1;
  if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
  batch.sender.wakeForStop();
}

bool ChannelSocket::stopping() const { return stopRequested.load(std::memory_order_relaxed); }

bool ChannelSocket::waitReady(bool forWrite, int timeoutMs) const {
  pollfd fds[2] = {{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (ready 0) also returns true unless stopping, so callers with a bound recheck their
    // deadline.
    return ready >= 0 && fds[1].revents == 0;
  }
}

void ChannelSocket::closeSocket() {
  if (sock >= 0) ::close(sock);
  sock = -1;
}
