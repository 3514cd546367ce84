/*
 * Fills a batch with one recvmmsg of up to kSlots messages, noting each one's length and the
 * segment size that UDP_GRO reports; nextDatagram then cuts each message into datagrams of that
 * size, keeping its place in next and offset.
 */
#include "transport_server/datagram_receiver.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Receive DatagramBatch::receive(int sock) {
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
  // Cleared before n is checked, so a failed or empty call leaves an empty batch.
  clear();
  if (n < 0) return errno == EAGAIN ? Receive::Nothing : Receive::Failed;
  for (int i = 0; i < n; ++i) {
    length[i] = static_cast<int>(msgs[i].msg_len);
    segment[i] = length[i];
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        // A zero or missing size leaves the whole message one datagram.
        if (size > 0) segment[i] = size;
      }
    }
  }
  count = n;
  return Receive::Got;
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
