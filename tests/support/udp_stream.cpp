/*
 * Sends numbered UDP datagrams from one network namespace to a receiver in another and counts what
 * arrives. The constructor binds a nonblocking receive socket inside `to`, connects a send socket
 * inside `from`, and opens an eventfd that wakes the receiver thread. start runs a sender thread
 * paced by elapsed time, and receive marks each number once in a growing bitmap. The destructor
 * stops the sender, then sets closing_ and writes the eventfd, so the receiver leaves before the
 * descriptors close.
 */
#include "support/udp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace edge_test {

UdpStream::UdpStream(const NetNs& from, const NetNs& to, const std::string& toIp, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, toIp.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address " + toIp);
  // 16 << 20 is 16 MiB; the FORCE options may set buffers past the system's usual ceiling.
  const int size = 16 << 20;
  runInNetNs(to, [&] {
    receiveSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setsockopt(receiveSock_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (::bind(receiveSock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(receiveSock_);
      receiveSock_ = -1;
    }
  });
  runInNetNs(from, [&] {
    sendSock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(sendSock_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    if (::connect(sendSock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(sendSock_);
      sendSock_ = -1;
    }
  });
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A socket that failed to open, bind or connect is left at -1, so this one check covers both
  // namespaces.
  if (receiveSock_ < 0 || sendSock_ < 0 || wakeFd_ < 0) throw std::runtime_error("the stream's sockets could not be set up");
  receiver_ = std::thread([this] { receive(); });
}

UdpStream::~UdpStream() {
  stop();
  closing_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  receiver_.join();
  for (int fd : {sendSock_, receiveSock_, wakeFd_}) ::close(fd);
}

void UdpStream::start(int rate, int size) {
  stop();
  sending_ = true;
  sender_ = std::thread([this, rate, size] {
    using Clock = std::chrono::steady_clock;
    std::vector<char> payload(static_cast<size_t>(size < 8 ? 8 : size), 'u');
    const auto begin = Clock::now();
    // Numbering goes on from earlier runs, so a restarted stream never reuses a number the
    // receiver already marked.
    const uint64_t first = sent_;
    uint64_t number = first;
    while (sending_) {
      // Whatever is due by now leaves in one burst; then a millisecond's pause.
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
      // Counts what is due since begin: at rate 1000 and 2500 µs elapsed, 2500 * 1000 / 1000000 =
      // 2, so first + 2.
      const uint64_t target = first + static_cast<uint64_t>(elapsed) * static_cast<uint64_t>(rate) / 1000000;
      while (number < target && sending_) {
        std::memcpy(payload.data(), &number, sizeof number);
        if (::send(sendSock_, payload.data(), payload.size(), 0) < 0) break;
        ++number;
        sent_ = number;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void UdpStream::stop() {
  sending_ = false;
  if (sender_.joinable()) sender_.join();
}

void UdpStream::receive() {
  std::vector<char> buf(65536);
  while (!closing_) {
    pollfd fds[2] = {{receiveSock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The 100 ms timeout rechecks closing_ even when nothing arrives.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (;;) {
      // Drains the socket; an empty queue returns -1, which ends the drain just as a datagram too
      // short to hold a number does.
      const ssize_t n = ::recv(receiveSock_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(sizeof(uint64_t))) break;
      uint64_t number = 0;
      std::memcpy(&number, buf.data(), sizeof number);
      // The 65536 spare slots keep a rising sequence from resizing on every datagram.
      if (number >= seen_.size()) seen_.resize(number + 1 + (1 << 16), false);
      if (seen_[number]) {
        ++duplicates_;
      } else {
        seen_[number] = true;
        ++received_;
        if (number < newest_) ++late_;
        newest_ = std::max(newest_, number);
      }
    }
  }
}

}  // namespace edge_test
