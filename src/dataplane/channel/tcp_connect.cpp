#include "dataplane/channel/tcp_connect.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "dataplane/channel/channel_socket.h"

int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Each record leaves when written (a tunnel's packets must not wait for the peer's
  // acknowledgement); records queued together are corked by the send path instead.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The carried flows run their own congestion control. A pacing one (BBR, a common system
  // default) on the carrying connection paces every burst with a timer and, measured, cut the
  // tunnel to a third; cubic does not pace. Where it is unavailable the system's choice stays.
  static constexpr char kCongestion[] = "cubic";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCongestion, sizeof kCongestion - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd fds[2] = {{fd, POLLOUT, 0}, {io ? io->stopFd : -1, POLLIN, 0}};
  int err = ETIMEDOUT;
  if (::poll(fds, 2, timeoutMs) > 0 && fds[1].revents == 0) {
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
