/*
 * Runs one thread that moves datagrams between the client's socket and the access point's socket.
 * take reads a burst, numbers each datagram and applies outage, random loss and first-copy
 * dropping. Each kept datagram is then queued to leave at once or held with a due time. send moves
 * the held datagrams that are due and sends the queue with sendmmsg. Test threads change the
 * settings and read the tallies under mutex_, which the thread also takes while sorting and
 * sending.
 */
#include "support/datagram_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>

namespace edge_test {

namespace {

constexpr int kBurst = 64;
// Each burst slot holds 65536 bytes, more than any IPv4 UDP payload, so no datagram is cut short.
constexpr size_t kDatagram = 65536;

sockaddr_in addressOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a valid dotted IPv4 address, and anything else throws.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
  return a;
}

}  // namespace

// One way through the relay: the datagrams held back, and what leaves now.
struct DatagramRelay::Direction {
  std::deque<Held> held;
  std::vector<Held> now;
  std::minstd_rand random;
  uint32_t nextNumber = 0;
  std::vector<char> lastFirstCopy;  // dropped by dropFirstCopies
  // Whether the datagram is the first of a run of copies of the given size (and remembers it).
  bool firstCopy(const char* bytes, size_t n, size_t size) {
    // A size of 0 turns the rule off, and datagrams of other sizes always pass.
    if (size == 0 || n != size) return false;
    // A datagram equal to the last one dropped is a later copy and passes. With a size of 40 and
    // arrivals A, A, A, B, the first A and B are dropped and the other two A's pass.
    if (lastFirstCopy.size() == n && std::equal(bytes, bytes + n, lastFirstCopy.begin())) return false;
    lastFirstCopy.assign(bytes, bytes + n);
    return true;
  }
  // Counts the datagram, passed on, into the session messages when it repeats the last one passed
  // on (and that one with it, once).
  void countCopies(const char* bytes, size_t n, Tally& tally) {
    if (lastPassed.size() == n && std::equal(bytes, bytes + n, lastPassed.begin())) {
      // The first repeat adds 2 (the original and this copy), and each later repeat adds 1, so A,
      // A, A adds 3.
      tally.sessionMessages += lastPassedCopied ? 1 : 2;
      lastPassedCopied = true;
      return;
    }
    lastPassed.assign(bytes, bytes + n);
    lastPassedCopied = false;
  }
  std::vector<char> lastPassed;
  bool lastPassedCopied = false;
  // Cumulative, so take works only with the difference from the previous value.
  uint32_t socketDrops = 0;  // the receiving socket's count of lost datagrams, as last seen
  explicit Direction(unsigned seed) : random(seed) {}
};

DatagramRelay::DatagramRelay(const NetNs& ns, const std::string& ip, int toPort) {
  // The sockets are created inside ns, so their addresses and ports belong to that namespace.
  runInNetNs(ns, [&] {
    clientSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    serverSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Any failure here leaves port_ at 0, which makes the constructor throw below.
    if (clientSock_ < 0 || serverSock_ < 0) return;
    // Room for bursts at tunnel rates while the relay's thread waits for a processor.
    const int size = 16 << 20;
    const int on = 1;
    for (int fd : {clientSock_, serverSock_}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      // Each datagram comes with the socket's count of datagrams lost so far.
      ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    }
    // Port 0 lets the kernel choose the port, and getsockname reads the chosen one back into
    // listen.
    sockaddr_in listen = addressOf(ip, 0);
    sockaddr_in to = addressOf(ip, toPort);
    socklen_t len = sizeof listen;
    if (::bind(clientSock_, reinterpret_cast<sockaddr*>(&listen), sizeof listen) != 0 ||
        ::getsockname(clientSock_, reinterpret_cast<sockaddr*>(&listen), &len) != 0 ||
        ::connect(serverSock_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return;
    }
    port_ = ntohs(listen.sin_port);
  });
  // Written only by the destructor, this wakes run's poll so the stop is seen without waiting out
  // the timeout.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port_ == 0 || wakeFd_ < 0) throw std::runtime_error("the relay's sockets could not be set up");
  thread_ = std::thread([this] { run(); });
}

DatagramRelay::~DatagramRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (int fd : {clientSock_, serverSock_, wakeFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void DatagramRelay::reorder(Reorder mode, double share, std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  share_ = share;
  by_ = by;
}

void DatagramRelay::outage(bool on, Way way) {
  std::lock_guard lock(mutex_);
  // Both sets both flags, while Up and Down each leave the other way's flag as it was.
  if (way != Way::Down) outageUp_ = on;
  if (way != Way::Up) outageDown_ = on;
}

bool DatagramRelay::sendAs(Way way, const void* bytes, size_t n) {
  sockaddr_in to{};
  {
    std::lock_guard lock(mutex_);
    // The port is zero until the client's first datagram is taken.
    if (way == Way::Down && client_.sin_port == 0) return false;
    to = client_;
  }
  const ssize_t sent = way == Way::Up ? ::send(serverSock_, bytes, n, MSG_DONTWAIT)
                                      : ::sendto(clientSock_, bytes, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                                                 sizeof to);
  // MSG_DONTWAIT makes a full socket buffer fail instead of block, and both a failure and a short
  // send return false.
  return sent == static_cast<ssize_t>(n);
}

void DatagramRelay::delay(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  delay_ = by;
}

void DatagramRelay::loss(double share) {
  std::lock_guard lock(mutex_);
  loss_ = share;
}

void DatagramRelay::dropFirstCopies(bool upward, size_t bytes) {
  std::lock_guard lock(mutex_);
  (upward ? firstCopiesUp_ : firstCopiesDown_) = bytes;
}

void DatagramRelay::record(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
  // Switching recording on clears only the orders, and the counts keep adding up.
  if (on) {
    upTally_.order.clear();
    downTally_.order.clear();
  }
}

DatagramRelay::Tally DatagramRelay::up() {
  std::lock_guard lock(mutex_);
  return upTally_;
}

DatagramRelay::Tally DatagramRelay::down() {
  std::lock_guard lock(mutex_);
  return downTally_;
}

uint64_t DatagramRelay::acceptedByWindow(const std::vector<uint32_t>& order, uint32_t window) {
  if (order.empty()) return 0;
  const uint32_t lowest = *std::min_element(order.begin(), order.end());
  const uint32_t highestNumber = *std::max_element(order.begin(), order.end());
  // Numbers are shifted by the lowest one, so seen covers only the range present.
  std::vector<bool> seen(highestNumber - lowest + 1, false);
  int64_t highest = -1;
  uint64_t accepted = 0;
  for (const uint32_t number : order) {
    const int64_t n = static_cast<int64_t>(number - lowest);
    // A number above the highest is always taken. For order 0, 1, 5, 2 with window 4, 2 is 3
    // behind 5 and unseen, so it is taken; with window 3 it is refused.
    if (n <= highest && (highest - n >= static_cast<int64_t>(window) || seen[static_cast<size_t>(n)])) continue;
    seen[static_cast<size_t>(n)] = true;
    highest = std::max(highest, n);
    ++accepted;
  }
  return accepted;
}

void DatagramRelay::run() {
  using Clock = std::chrono::steady_clock;
  // Fixed seeds give the same loss and reordering decisions for the same arrivals in every run.
  Direction upward(20260101), downward(20260102);
  sockaddr_in client{};
  bool clientKnown = false;
  std::vector<char> buffers(static_cast<size_t>(kBurst) * kDatagram);
  iovec iov[kBurst];
  mmsghdr msgs[kBurst];
  sockaddr_in from[kBurst];
  alignas(cmsghdr) char control[kBurst][CMSG_SPACE(sizeof(uint32_t))];

  // Takes a burst from one socket and sorts it into what leaves now and what is held back.
  const auto take = [&](int sock, Direction& d, Tally& tally, bool fromClient) {
    for (int i = 0; i < kBurst; ++i) {
      iov[i] = {buffers.data() + static_cast<size_t>(i) * kDatagram, kDatagram};
      // Reset before each call because recvmmsg overwrites the name and control lengths.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(sock, msgs, kBurst, MSG_DONTWAIT, nullptr);
    if (n <= 0) return false;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      if (fromClient) {
        // The latest datagram's source becomes the address the replies go to.
        client = from[i];
        clientKnown = true;
        client_ = client;
      }
      // What the socket lost since the last datagram came before this one.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL) continue;
        uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
        // Unsigned subtraction also survives the counter wrapping. For example, a previous count
        // of 10 and a new one of 13 skip 3 numbers and add 3 to lostBefore.
        d.nextNumber += drops - d.socketDrops;
        tally.lostBefore += drops - d.socketDrops;
        d.socketDrops = drops;
      }
      const uint32_t number = d.nextNumber++;
      ++tally.arrived;
      const char* bytes = static_cast<const char*>(iov[i].iov_base);
      // Short-circuited: an outage skips the random draw, and firstCopy updates its memory only
      // when the datagram was not already dropped.
      const bool lost = (fromClient ? outageUp_ : outageDown_) ||
                        (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(d.random) < loss_) ||
                        d.firstCopy(bytes, msgs[i].msg_len, fromClient ? firstCopiesUp_ : firstCopiesDown_);
      if (lost) {
        ++tally.dropped;
        continue;
      }
      d.countCopies(bytes, msgs[i].msg_len, tally);
      // A draw is taken only while reordering is on, so the random sequence otherwise serves loss
      // alone.
      const bool inShare = mode_ != Reorder::None && std::uniform_real_distribution<double>(0, 1)(d.random) < share_;
      // ShareAhead holds back the rest while ShareBehind holds back the share itself.
      const bool holdBack = (mode_ == Reorder::ShareAhead && !inShare) || (mode_ == Reorder::ShareBehind && inShare);
      Held h{now + delay_ + (holdBack ? by_ : std::chrono::milliseconds(0)), number,
             std::vector<char>(bytes, bytes + msgs[i].msg_len)};
      if (holdBack || delay_.count() > 0) {
        d.held.push_back(std::move(h));
      } else {
        d.now.push_back(std::move(h));
      }
    }
    // A full burst means more may be waiting, so the caller takes again.
    return n == kBurst;
  };
  // Sends what is due in one direction, in the order it is due.
  const auto send = [&](int sock, const sockaddr_in* to, Direction& d, Tally& tally) {
    const auto now = Clock::now();
    // Held datagrams are taken only from the front, so each leaves no earlier than those held
    // before it.
    while (!d.held.empty() && d.held.front().due <= now) {
      d.now.push_back(std::move(d.held.front()));
      d.held.pop_front();
    }
    if (d.now.empty()) return;
    std::lock_guard lock(mutex_);
    for (size_t at = 0; at < d.now.size();) {
      const size_t count = std::min<size_t>(kBurst, d.now.size() - at);
      mmsghdr out[kBurst];
      iovec parts[kBurst];
      for (size_t k = 0; k < count; ++k) {
        parts[k] = {d.now[at + k].bytes.data(), d.now[at + k].bytes.size()};
        out[k] = {};
        out[k].msg_hdr.msg_iov = &parts[k];
        out[k].msg_hdr.msg_iovlen = 1;
        if (to != nullptr) {
          out[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(to);
          out[k].msg_hdr.msg_namelen = sizeof *to;
        }
      }
      const int sent = ::sendmmsg(sock, out, static_cast<unsigned>(count), 0);
      // On an error, one datagram is counted as dropped and skipped so that the loop progresses.
      // If sendmmsg fails on the first of 5, that one is lost and the remaining 4 are retried.
      const size_t left = sent > 0 ? static_cast<size_t>(sent) : 1;  // a refused one is lost
      for (size_t k = 0; k < left; ++k) {
        if (sent > 0) {
          ++tally.forwarded;
          if (recording_) tally.order.push_back(d.now[at + k].number);
        } else {
          ++tally.dropped;
        }
      }
      at += left;
    }
    d.now.clear();
  };

  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Wait until a socket has datagrams or the next held one is due.
    int timeoutMs = 50;
    for (const Direction* d : {&upward, &downward}) {
      if (d->held.empty()) continue;
      // Rounded up, so poll does not return just before the due time and spin.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(d->held.front().due - Clock::now()).count();
      timeoutMs = std::min<int>(timeoutMs, static_cast<int>(std::max<long long>(0, wait)));
    }
    pollfd fds[3] = {{clientSock_, POLLIN, 0}, {serverSock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) return;
    // Bursts from both sides, a few at a time, so that neither starves the other.
    for (int round = 0; round < 8; ++round) {
      const bool moreUp = take(clientSock_, upward, upTally_, true);
      const bool moreDown = take(serverSock_, downward, downTally_, false);
      send(serverSock_, nullptr, upward, upTally_);
      // Until the client's address is known, downward datagrams stay queued in now.
      if (clientKnown) send(clientSock_, &client, downward, downTally_);
      if (!moreUp && !moreDown) break;
    }
    // Sends held datagrams that became due during the rounds or when poll timed out with no input.
    send(serverSock_, nullptr, upward, upTally_);
    if (clientKnown) send(clientSock_, &client, downward, downTally_);
  }
}

}  // namespace edge_test
