// The control message that has the kernel cut one UDP message into datagrams of one size (UDP
// segmentation offload; the last may be shorter): one trip through the stack for a run of
// datagrams instead of one each.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Room for it in a message's control buffer.
inline constexpr size_t kUdpSegmentControlSize = CMSG_SPACE(sizeof(uint16_t));

// Puts it into h, in control (kUdpSegmentControlSize bytes, aligned for cmsghdr).
inline void setUdpSegment(msghdr* h, char* control, uint16_t size) {
  h->msg_control = control;
  h->msg_controllen = kUdpSegmentControlSize;
  cmsghdr* cm = CMSG_FIRSTHDR(h);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
}
