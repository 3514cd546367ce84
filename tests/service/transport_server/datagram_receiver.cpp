#include "transport_server/datagram_receiver.h"

#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

int DatagramBatch::receive(int sock) {
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
  alignas(cmsghdr) char control[kSlots][CMSG_SPACE(sizeof(int))];
  for (int i = 0; i < kSlots; ++i) {
    iov[i] = {ring.get() + static_cast<size_t>(i) * kSlotBytes, kSlotBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    n = ::recvmmsg(sock, msgs, kSlots, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  clear();
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    length[i] = static_cast<int>(msgs[i].msg_len);
    segment[i] = length[i];
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment[i] = size;
      }
    }
  }
  count = n;
  return n;
}

const char* DatagramBatch::nextDatagram(int* n, int* slot) {
  while (next < count) {
    const int i = next;
    const char* d = ring.get() + static_cast<size_t>(i) * kSlotBytes + offset;
    const int left = length[i] - offset;
    if (left <= 0) {
      ++next;
      offset = 0;
      continue;
    }
    *n = std::min(left, segment[i]);
    *slot = i;
    offset += *n;
    return d;
  }
  return nullptr;
}

DatagramReceiver::DatagramReceiver(int sock)
    : sock_(sock),
      readyFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (int i = 0; i < kBatches; ++i) {
    batches_.push_back(std::make_unique<DatagramBatch>());
    free_.push_back(batches_.back().get());
  }
  thread_ = std::thread([this] { run(); });
}

DatagramReceiver::~DatagramReceiver() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  freed_.notify_one();
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(readyFd_);
  ::close(stopFd_);
}

void DatagramReceiver::drainReady() {
  uint64_t v;
  (void)!::read(readyFd_, &v, sizeof v);
}

DatagramBatch* DatagramReceiver::take() {
  std::lock_guard lock(m_);
  if (full_.empty()) return nullptr;
  DatagramBatch* b = full_.front();
  full_.pop_front();
  return b;
}

void DatagramReceiver::giveBack(DatagramBatch* batch) {
  batch->clear();
  {
    std::lock_guard lock(m_);
    free_.push_back(batch);
  }
  freed_.notify_one();
}

void DatagramReceiver::run() {
  pthread_setname_np(pthread_self(), "ap-receive");
  for (;;) {
    DatagramBatch* batch = nullptr;
    {
      std::unique_lock lock(m_);
      // Every batch waits for the session: the socket's buffer holds what comes meanwhile.
      while (!stopping_ && free_.empty()) freed_.wait_for(lock, std::chrono::milliseconds(kWaitMs));
      if (stopping_) return;
      batch = free_.back();
      free_.pop_back();
    }
    int n = 0;
    for (;;) {
      n = batch->receive(sock_);
      if (n > 0) break;
      // Nothing to read (or a failed call, tried again after the wait rather than at once).
      pollfd fds[2] = {{sock_, static_cast<short>(n == 0 ? POLLIN : 0), 0}, {stopFd_, POLLIN, 0}};
      ::poll(fds, 2, kWaitMs);
      if (fds[1].revents != 0) break;
    }
    std::lock_guard lock(m_);
    if (n <= 0) {  // stopping
      free_.push_back(batch);
      return;
    }
    const bool wasEmpty = full_.empty();
    full_.push_back(batch);
    if (wasEmpty) {
      const uint64_t one = 1;
      (void)!::write(readyFd_, &one, sizeof one);
    }
  }
}
