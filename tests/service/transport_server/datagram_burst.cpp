/*
 * Holds datagrams back to back in one buffer, with offset_ marking where each ends, and flush
 * packs them into sendmmsg messages, a run of several going as one segmented message while
 * segment_ holds. Datagrams that cannot be sent are added to failed_ with their errno in error_,
 * which takeFailed returns and resets.
 */
#include "transport_server/datagram_burst.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <json/json.h>

#include "dataplane/channel/udp_segment.h"
#include "support/line_protocol.h"

bool DatagramBurst::add(const char* d, size_t n) {
  if (n > kMaxBytes) return false;
  // Sending a full burst first keeps count_ below kMax, so offset_[count_ + 1] stays inside the
  // array.
  if (count_ == kMax) flush();
  std::memcpy(bytes_.get() + offset_[count_], d, n);
  // Example: adding 1400 and then 1400 bytes to an empty burst leaves offset_ at 0, 1400, 2800.
  offset_[count_ + 1] = offset_[count_] + static_cast<int>(n);
  ++count_;
  return true;
}

int DatagramBurst::takeFailed(int* error) {
  const int n = failed_;
  *error = error_;
  failed_ = 0;
  return n;
}

void DatagramBurst::flush() {
  if (count_ == 0) return;
  // Runs of equal-sized datagrams, each closed by at most one shorter one, within a UDP datagram's
  // size: one message each.
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  alignas(cmsghdr) char control[kMax][kUdpSegmentControlSize];
  int firstOf[kMax + 1];
  int m = 0;
  for (int i = 0; i < count_;) {
    const int size = offset_[i + 1] - offset_[i];
    int j = i + 1;
    if (segment_) {
      // Example: sizes 1400, 1400, 1400, 600, 1400 give one message of four (the 600 closes the
      // run) and one of a single datagram; a larger one also ends the run, before joining it.
      while (j < count_ && j - i < kRunMax && offset_[j + 1] - offset_[i] <= 65000) {
        const int next = offset_[j + 1] - offset_[j];
        if (next > size) break;
        ++j;
        if (next < size) break;  // a shorter one ends the run
      }
    }
    msgs[m] = {};
    iov[m] = {bytes_.get() + offset_[i], static_cast<size_t>(offset_[j] - offset_[i])};
    msgs[m].msg_hdr.msg_name = &peer_;
    msgs[m].msg_hdr.msg_namelen = sizeof peer_;
    msgs[m].msg_hdr.msg_iov = &iov[m];
    msgs[m].msg_hdr.msg_iovlen = 1;
    // The segment size is the run's first datagram's; a message of one datagram carries no control
    // data.
    if (j - i > 1) setUdpSegment(&msgs[m].msg_hdr, control[m], static_cast<uint16_t>(size));
    firstOf[m++] = i;
    i = j;
  }
  // A closing entry, so that firstOf[k + 1] - firstOf[k] counts message k's datagrams for the last
  // message too.
  firstOf[m] = count_;
  int k = 0, waits = 0;
  while (k < m) {
    const int sent = ::sendmmsg(sock_, msgs + k, static_cast<unsigned>(m - k), 0);
    if (sent > 0) {
      k += sent;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The wait budget is shared by the whole flush, not renewed for each message.
    if (err == EAGAIN && waits < kWaitsMax) {
      ++waits;
      pollfd p{sock_, POLLOUT, 0};
      ::poll(&p, 1, kWaitMs);
      continue;
    }
    const int datagrams = firstOf[k + 1] - firstOf[k];
    if (datagrams > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE)) {
      // The path cannot segment: from now on each datagram is a message of its own.
      segment_ = false;
      Json::Value v;
      v["error"] = std::strerror(err);
      edge_test::line::recordEvent("segmentation_off", v);
      for (int d = firstOf[k]; d < firstOf[k + 1]; ++d) {
        const ssize_t r = ::sendto(sock_, bytes_.get() + offset_[d], static_cast<size_t>(offset_[d + 1] - offset_[d]), 0,
                                   reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
        if (r < 0) {
          ++failed_;
          error_ = errno;
        }
      }
    } else {
      // Lost, as a datagram may be; counted.
      failed_ += datagrams;
      error_ = err;
    }
    // Message k is settled either way, and the loop goes on with the next.
    ++k;
  }
  // Failed datagrams are counted rather than kept: the burst is empty after every flush.
  count_ = 0;
}
