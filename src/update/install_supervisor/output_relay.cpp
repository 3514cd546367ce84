/*
 * Relays what the supervised program writes on its standard output and error to the supervisor's
 * own, through two pipes whose read ends are non-blocking. The call order is: open() makes the
 * pipes, intoChild() runs in each child before exec, and closeWriteEnds() runs in the parent after
 * that. The poll loop then takes addPollFds() entries and hands them back to handle(), which reads
 * into each stream's pending text and writes it on. finish() drains the streams within a time
 * bound once everything has ended.
 */
#include "output_relay.h"

#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Monotonic milliseconds, so a change of wall-clock time never moves finish()'s deadline: 3 s and
// 500000000 ns give 3500.
long long nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Marks the slot -1 once closed, so the destructor closes nothing a second time after intoChild()
// or closeWriteEnds().
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

OutputRelay::~OutputRelay() {
  for (Stream& stream : m_streams) {
    closeFd(stream.read);
    closeFd(stream.write);
  }
}

// A failure on the second pipe leaves the first in m_streams; the destructor closes it.
bool OutputRelay::open(std::string& why) {
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      why = std::string("no pipe: ") + std::strerror(errno);
      return false;
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    m_streams[i].read = ends[0];
    m_streams[i].write = ends[1];
    m_streams[i].to = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
  }
  return true;
}

void OutputRelay::intoChild() {
  // dup2 leaves the new descriptors open across exec; the originals are close-on-exec.
  ::dup2(m_streams[0].write, STDOUT_FILENO);
  ::dup2(m_streams[1].write, STDERR_FILENO);
  for (Stream& stream : m_streams) {
    closeFd(stream.read);
    closeFd(stream.write);
  }
}

void OutputRelay::closeWriteEnds() {
  for (Stream& stream : m_streams) closeFd(stream.write);
}

void OutputRelay::addPollFds(std::vector<pollfd>& fds) const {
  for (const Stream& stream : m_streams) {
    // A stream with end of file read and nothing pending adds no entry, which is how finish() sees
    // that there is nothing left.
    if (!stream.ended) fds.push_back({stream.read, POLLIN, 0});
    if (!stream.pending.empty() && !stream.readerGone) fds.push_back({stream.to, POLLOUT, 0});
  }
}

void OutputRelay::handle(const pollfd* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    for (Stream& stream : m_streams) {
      // Matched by descriptor and by the event asked for, since one descriptor may carry both
      // kinds of entry; POLLHUP or POLLERR alone also reach readFrom(), where they show as end of
      // file or an error.
      if (fds[i].fd == stream.read && fds[i].events == POLLIN) readFrom(stream);
      if (fds[i].fd == stream.to && fds[i].events == POLLOUT) writeTo(stream);
    }
  }
}

void OutputRelay::readFrom(Stream& stream) {
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(stream.read, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file, or any error but EAGAIN, ends the stream: it is no longer polled for reading.
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      stream.ended = true;
      return;
    }
    if (n < 0) return;
    // With 60000 bytes pending, room is 65536 - 60000 = 5536, so a 16384-byte read keeps 5536
    // bytes and drops 10848. Once the reader is gone, room is 0: the pipe is still drained, so
    // writers never stall, and every byte counts as dropped.
    const size_t room =
        stream.readerGone ? 0 : kPendingBound - std::min(kPendingBound, stream.pending.size());
    const size_t kept = std::min(room, static_cast<size_t>(n));
    stream.pending.append(buffer, kept);
    stream.dropped += static_cast<size_t>(n) - kept;
  }
}

void OutputRelay::writeTo(Stream& stream) {
  // Writable means room for PIPE_BUF bytes: a write of no more never blocks on a pipe.
  const size_t size = std::min<size_t>(stream.pending.size(), PIPE_BUF);
  const ssize_t n = ::write(stream.to, stream.pending.data(), size);
  if (n > 0) {
    // A partial write removes only the bytes written; the rest waits for the next POLLOUT.
    stream.pending.erase(0, static_cast<size_t>(n));
  } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
    // The client has gone (EPIPE; SIGPIPE is ignored): from here on the program's output goes nowhere.
    stream.readerGone = true;
    stream.dropped += stream.pending.size();
    stream.pending.clear();
  }
}

void OutputRelay::finish(long long boundMs) {
  const long long end = nowMs() + boundMs;
  while (true) {
    std::vector<pollfd> fds;
    addPollFds(fds);
    const long long left = end - nowMs();
    // Stops once nothing is left to wait for or the bound is spent; a boundMs of 0 passes nothing
    // on.
    if (fds.empty() || left <= 0) break;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) handle(fds.data(), fds.size());
  }
  // Whatever is still pending after the bound is counted as dropped. After readerGone, pending is
  // already empty, because writeTo() counted it and readFrom() keeps nothing.
  for (Stream& stream : m_streams) {
    if (!stream.readerGone) stream.dropped += stream.pending.size();
    stream.pending.clear();
  }
}
