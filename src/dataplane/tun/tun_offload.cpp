#include "dataplane/tun/tun_offload.h"

#include "dataplane/base/byte_order.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "base/log.h"

namespace {

constexpr unsigned kTcpProtocol = 6;
constexpr unsigned char kTcpFin = 0x01;
constexpr unsigned char kTcpPsh = 0x08;
constexpr unsigned char kTcpCwr = 0x80;

uint16_t load16(const unsigned char* p) { return bytes_to_uint16(reinterpret_cast<const char*>(p)); }
uint32_t load32(const unsigned char* p) { return bytes_to_uint32(reinterpret_cast<const char*>(p)); }
void store16(unsigned char* p, uint16_t v) { uint16_to_bytes(v, reinterpret_cast<char*>(p)); }
void store32(unsigned char* p, uint32_t v) { uint32_to_bytes(v, reinterpret_cast<char*>(p)); }

// The sum of n bytes added to `sum`, copying them to `to` on the way when it is not null: eight
// bytes at a time into 128 bits (an add and an add-with-carry), the carries folded back at the end;
// the machine's little-endian words come right in tunChecksumFold's byte swap.
template <bool Copy>
uint64_t sumBytes(uint64_t sum, unsigned char* to, const unsigned char* data, size_t n) {
  // Two accumulators, so that the two carry chains run side by side.
  unsigned __int128 acc = sum, acc2 = 0;
  while (n >= 16) {
    uint64_t w[2];
    std::memcpy(w, data, 16);
    if constexpr (Copy) {
      std::memcpy(to, w, 16);
      to += 16;
    }
    acc += w[0];
    acc2 += w[1];
    data += 16;
    n -= 16;
  }
  acc += static_cast<uint64_t>(acc2);
  acc += static_cast<uint64_t>(acc2 >> 64);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    if constexpr (Copy) {
      std::memcpy(to, &w, 8);
      to += 8;
    }
    acc += w;
    data += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, data, n);
  if constexpr (Copy) std::memcpy(to, data, n);
  acc += tail;
  const uint64_t low = static_cast<uint64_t>(acc), high = static_cast<uint64_t>(acc >> 64);
  const uint64_t folded = low + high;
  return folded + (folded < low ? 1 : 0);
}

}  // namespace

uint64_t tunChecksumAdd(uint64_t sum, const unsigned char* data, size_t n) { return sumBytes<false>(sum, nullptr, data, n); }

uint64_t tunChecksumCopy(uint64_t sum, unsigned char* to, const unsigned char* from, size_t n) {
  return sumBytes<true>(sum, to, from, n);
}

uint16_t tunChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The words were added in the machine's (little-endian) order: swap to network order.
  return static_cast<uint16_t>((sum & 0xff) << 8 | (sum >> 8));
}

namespace {

// The sum of the TCP pseudo-header of a packet (addresses at 12, TCP length) added to `sum`.
uint64_t pseudoHeaderSum(uint64_t sum, const unsigned char* ip, size_t tcpLength) {
  unsigned char pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = kTcpProtocol;
  store16(pseudo + 10, static_cast<uint16_t>(tcpLength));
  return tunChecksumAdd(sum, pseudo, sizeof pseudo);
}

// Sets the header checksum of an IPv4 header of `length` bytes.
void setIpv4Checksum(unsigned char* ip, size_t length) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<uint16_t>(~tunChecksumFold(tunChecksumAdd(0, ip, length))));
}

}  // namespace

bool tunCompleteChecksum(unsigned char* packet, size_t len, size_t start, size_t offset) {
  if (start > len || offset + 2 > len - start) return false;
  const uint16_t sum = static_cast<uint16_t>(~tunChecksumFold(tunChecksumAdd(0, packet + start, len - start)));
  // As the kernel does: 0 in a UDP checksum means "none", and 0xffff is the same sum.
  store16(packet + start + offset, sum == 0 ? 0xffff : sum);
  return true;
}

TunOffloadRead::TunOffloadRead(const char* read, size_t n) {
  if (n <= kTunOffloadHeader) return;
  std::memcpy(&hdr_, read, kTunOffloadHeader);
  ip_ = reinterpret_cast<const unsigned char*>(read) + kTunOffloadHeader;
  len_ = n - kTunOffloadHeader;
  const unsigned gso = hdr_.gsoType & ~kTunGsoEcn;
  if (gso == kTunGsoNone) {
    if ((hdr_.flags & kTunNeedsChecksum) != 0 &&
        (hdr_.csumStart > len_ || static_cast<size_t>(hdr_.csumOffset) + 2 > len_ - hdr_.csumStart)) {
      return;
    }
    count_ = 1;
    return;
  }
  // Only TCP over IPv4 is offered to the kernel (TUN_F_TSO4): anything else is no usable read.
  if (gso != kTunGsoTcpV4 || len_ < 20 || (ip_[0] >> 4) != 4 || ip_[9] != kTcpProtocol) return;
  const size_t ipHeader = static_cast<size_t>(ip_[0] & 0x0f) * 4;
  if (ipHeader < 20 || len_ < ipHeader + 20) return;
  const size_t tcpHeader = static_cast<size_t>(ip_[ipHeader + 12] >> 4) * 4;
  headers_ = ipHeader + tcpHeader;
  mss_ = hdr_.gsoSize;
  if (tcpHeader < 20 || len_ < headers_ || mss_ == 0) return;
  const size_t payload = len_ - headers_;
  train_ = true;
  count_ = payload == 0 ? 1 : static_cast<int>((payload + mss_ - 1) / mss_);
}

size_t TunOffloadRead::length(int i) const {
  if (!train_) return len_;
  const size_t payload = len_ - headers_;
  const size_t from = static_cast<size_t>(i) * mss_;
  return headers_ + std::min(mss_, payload - std::min(payload, from));
}

int TunOffloadRead::packet(int i, char* out, size_t room) const {
  if (i < 0 || i >= count_) return -1;
  const size_t n = length(i);
  if (n > room) return -1;
  auto* p = reinterpret_cast<unsigned char*>(out);
  if (!train_) {
    std::memcpy(p, ip_, n);
    if ((hdr_.flags & kTunNeedsChecksum) != 0) tunCompleteChecksum(p, n, hdr_.csumStart, hdr_.csumOffset);
    return static_cast<int>(n);
  }
  // Segment i of the train: the headers, then its share of the payload, cut as the kernel's own
  // segmentation cuts it.
  const size_t ipHeader = static_cast<size_t>(ip_[0] & 0x0f) * 4;
  const size_t segment = n - headers_;
  std::memcpy(p, ip_, headers_);
  // The payload is summed as it is copied: it is read once.
  const uint64_t payloadSum = tunChecksumCopy(0, p + headers_, ip_ + headers_ + static_cast<size_t>(i) * mss_, segment);
  // IPv4: its length, an identification counting up from the train's, and its header checksum.
  store16(p + 2, static_cast<uint16_t>(n));
  store16(p + 4, static_cast<uint16_t>(load16(ip_ + 4) + i));
  setIpv4Checksum(p, ipHeader);
  // TCP: the sequence number of its first byte; CWR only on the first segment, FIN and PSH only on
  // the last; the checksum over the pseudo-header and the segment.
  unsigned char* tcp = p + ipHeader;
  store32(tcp + 4, load32(ip_ + ipHeader + 4) + static_cast<uint32_t>(static_cast<size_t>(i) * mss_));
  if (i > 0) tcp[13] = static_cast<unsigned char>(tcp[13] & ~kTcpCwr);
  if (i + 1 < count_) tcp[13] = static_cast<unsigned char>(tcp[13] & ~(kTcpFin | kTcpPsh));
  store16(tcp + 16, 0);
  // The TCP header is a whole number of words: the payload's sum joins it as it stands.
  const uint64_t sum = tunChecksumAdd(pseudoHeaderSum(payloadSum, p, n - ipHeader), tcp, headers_ - ipHeader);
  store16(tcp + 16, static_cast<uint16_t>(~tunChecksumFold(sum)));
  return static_cast<int>(n);
}

namespace {

constexpr unsigned char kTcpAck = 0x10;
constexpr size_t kIpv4Header = 20;  // trains are made of packets without IP options
constexpr size_t kTrainBytes = 65535;
constexpr int kTrainSegments = 64;

// The headers' size of a TCP segment that may be part of a train: IPv4 without options or
// fragments and with a sound header checksum (the kernel's receive checks it before anything else;
// a train's header is made anew, so a damaged one must stay out), carrying data, nothing but ACK and
// PSH set; 0 when the packet may not. (Its TCP checksum is checked as its payload is copied into
// the train.)
size_t trainHeaders(const unsigned char* p, size_t n) {
  if (n < kIpv4Header + 20 || p[0] != 0x45 || load16(p + 2) != n || p[9] != kTcpProtocol || (load16(p + 6) & 0x3fff) != 0) {
    return 0;
  }
  if (tunChecksumFold(tunChecksumAdd(0, p, kIpv4Header)) != 0xffff) return 0;
  const unsigned char* tcp = p + kIpv4Header;
  const size_t headers = kIpv4Header + static_cast<size_t>(tcp[12] >> 4) * 4;
  if (headers < kIpv4Header + 20 || headers >= n || (tcp[13] & ~kTcpPsh) != kTcpAck) return 0;
  return headers;
}

// Copies the segment's payload to `to` and says whether the segment's checksum is right: a damaged
// one stays out of trains, so that the kernel drops it as before.
bool copyPayloadChecked(unsigned char* to, const unsigned char* p, size_t n, size_t headers) {
  // The TCP header is a whole number of words: sums of the parts add up to the segment's.
  uint64_t sum = tunChecksumCopy(pseudoHeaderSum(0, p, n - kIpv4Header), to, p + headers, n - headers);
  sum = tunChecksumAdd(sum, p + kIpv4Header, headers - kIpv4Header);
  return tunChecksumFold(sum) == 0xffff;
}

}  // namespace

TunTrainWriter::TunTrainWriter() = default;

bool TunTrainWriter::Train::joins(const unsigned char* p, size_t n) const {
  const unsigned char* first = frame.get() + kTunOffloadHeader;
  if (segments >= kTrainSegments || lastPayload != mss || (first[kIpv4Header + 13] & kTcpPsh) != 0) return false;
  if (trainHeaders(p, n) != headers || n - headers > mss || length + (n - headers) > kTrainBytes) return false;
  // The same flow and state: IPv4 but for length, identification and checksum; TCP but for the
  // sequence number, the checksum and a final PSH.
  if (std::memcmp(p, first, 2) != 0 || std::memcmp(p + 6, first + 6, 4) != 0 || std::memcmp(p + 12, first + 12, 8) != 0) {
    return false;
  }
  const unsigned char* tcp = p + kIpv4Header;
  const unsigned char* firstTcp = first + kIpv4Header;
  if (std::memcmp(tcp, firstTcp, 4) != 0 || std::memcmp(tcp + 8, firstTcp + 8, 5) != 0 ||
      std::memcmp(tcp + 14, firstTcp + 14, 2) != 0 || std::memcmp(tcp + 18, firstTcp + 18, headers - kIpv4Header - 18) != 0) {
    return false;
  }
  // Identification counts up unless the packets must not be fragmented (then the kernel ignores it).
  const bool dontFragment = (p[6] & 0x40) != 0;
  if (!dontFragment && load16(p + 4) != static_cast<uint16_t>(load16(first + 4) + segments)) return false;
  return load32(tcp + 4) == load32(firstTcp + 4) + static_cast<uint32_t>(length - headers);
}

bool TunTrainWriter::Train::start(const unsigned char* p, size_t n, size_t segmentHeaders) {
  if (!frame) frame.reset(new unsigned char[kTunOffloadHeader + kTrainBytes]);
  unsigned char* first = frame.get() + kTunOffloadHeader;
  if (!copyPayloadChecked(first + segmentHeaders, p, n, segmentHeaders)) return false;
  std::memcpy(first, p, segmentHeaders);
  headers = segmentHeaders;
  length = n;
  mss = lastPayload = n - segmentHeaders;
  segments = 1;
  return true;
}

bool TunTrainWriter::Train::append(const unsigned char* p, size_t n) {
  unsigned char* first = frame.get() + kTunOffloadHeader;
  if (!copyPayloadChecked(first + length, p, n, headers)) return false;
  const size_t payload = n - headers;
  length += payload;
  lastPayload = payload;
  ++segments;
  first[kIpv4Header + 13] = static_cast<unsigned char>(first[kIpv4Header + 13] | (p[kIpv4Header + 13] & kTcpPsh));
  return true;
}

namespace {

// Where a TCP packet's flow (addresses and ports) lies: the packet's IPv4 header length, or 0 for
// anything that is not a TCP packet whose ports can be read; -1 for TCP whose ports cannot be read
// (a fragment past the first), which may belong to any flow.
long tcpFlowAt(const unsigned char* p, size_t n) {
  if (n < kIpv4Header || (p[0] >> 4) != 4 || p[9] != kTcpProtocol) return 0;
  const size_t ipHeader = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (ipHeader < kIpv4Header || n < ipHeader + 4 || (load16(p + 6) & 0x1fff) != 0) return -1;
  return static_cast<long>(ipHeader);
}

}  // namespace

bool TunTrainWriter::Train::sameFlow(const unsigned char* p, size_t ipHeader) const {
  const unsigned char* first = frame.get() + kTunOffloadHeader;
  return std::memcmp(p + 12, first + 12, 8) == 0 && std::memcmp(p + ipHeader, first + kIpv4Header, 4) == 0;
}

TunTrainWriter::Train* TunTrainWriter::heldTrainOf(const unsigned char* p, size_t ipHeader) {
  for (Train& t : trains_) {
    if (t.length > 0 && t.sameFlow(p, ipHeader)) return &t;
  }
  return nullptr;
}

TunTrainWriter::Train& TunTrainWriter::freeTrain() {
  Train* oldest = &trains_[0];
  for (Train& t : trains_) {
    if (t.length == 0) return t;
    if (t.order < oldest->order) oldest = &t;
  }
  // Every place holds a flow: the one held longest goes now, as the kernel's GRO does.
  writeTrain(*oldest);
  return *oldest;
}

void TunTrainWriter::write(int fd, bool offload, const char* packet, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(packet);
  if (held_ > 0 && (fd != fd_ || !offload)) flush();
  if (!offload) {
    ++writes_;
    writeOne(fd, offload, packet, n);
    return;
  }
  fd_ = fd;
  if (const size_t headers = trainHeaders(p, n); headers != 0) {
    Train* t = heldTrainOf(p, kIpv4Header);
    if (t != nullptr && t->joins(p, n)) {
      // The next segment of the flow's train, unless it is damaged (then the train goes first, and
      // the segment alone after it).
      if (t->append(p, n)) return;
      writeTrain(*t);
    } else {
      if (t != nullptr) writeTrain(*t);  // its flow goes on in a new train, after this one
      Train& next = freeTrain();
      if (next.start(p, n, headers)) {
        next.order = ++started_;
        ++held_;
        return;
      }
    }
  } else if (const long flowAt = tcpFlowAt(p, n); flowAt < 0) {
    flush();  // TCP of a flow unknown: nothing held may come after it
  } else if (flowAt > 0) {
    // A packet of a held flow that may not join (a SYN, FIN, pure ACK, options...): after its train.
    if (Train* t = heldTrainOf(p, static_cast<size_t>(flowAt))) writeTrain(*t);
  }
  ++writes_;
  writeOne(fd, offload, packet, n);
}

namespace {

// A failed write into the device is logged when its error differs from the last one logged: a
// device that refuses every packet logs once, not for each.
void logWriteFailure(const char* what, int err) {
  static std::atomic<int> lastLogged{0};
  if (lastLogged.exchange(err) == err) return;
  if (logger) logger->error("TUN device: %s could not be written (%s)", what, std::strerror(err));
}

}  // namespace

bool TunTrainWriter::writeOne(int fd, bool offload, const char* packet, size_t n) {
  ssize_t written;
  if (!offload) {
    written = ::write(fd, packet, n);
  } else {
    static const TunOffloadHeader plain{};
    iovec parts[2] = {{const_cast<TunOffloadHeader*>(&plain), sizeof plain}, {const_cast<char*>(packet), n}};
    written = ::writev(fd, parts, 2);
  }
  if (written >= 0) return true;
  logWriteFailure("a packet", errno);
  return false;
}

void TunTrainWriter::flush() {
  // The trains in the order they were started.
  while (held_ > 0) {
    Train* oldest = nullptr;
    for (Train& t : trains_) {
      if (t.length > 0 && (oldest == nullptr || t.order < oldest->order)) oldest = &t;
    }
    writeTrain(*oldest);
  }
}

void TunTrainWriter::writeTrain(Train& t) {
  if (t.length == 0) return;
  --held_;
  unsigned char* frame = t.frame.get();
  unsigned char* ip = frame + kTunOffloadHeader;
  TunOffloadHeader header{};
  if (t.segments > 1) {
    // One packet of the whole train: its length and header checksum, and the TCP checksum left to
    // the kernel (the pseudo-header's sum in its place), cut at the first segment's size.
    store16(ip + 2, static_cast<uint16_t>(t.length));
    setIpv4Checksum(ip, kIpv4Header);
    store16(ip + kIpv4Header + 16, tunChecksumFold(pseudoHeaderSum(0, ip, t.length - kIpv4Header)));
    header.flags = kTunNeedsChecksum;
    header.gsoType = kTunGsoTcpV4;
    header.headerLength = static_cast<uint16_t>(t.headers);
    header.gsoSize = static_cast<uint16_t>(t.mss);
    header.csumStart = kIpv4Header;
    header.csumOffset = 16;
  }
  std::memcpy(frame, &header, sizeof header);
  ++writes_;
  const size_t frameLength = kTunOffloadHeader + t.length;
  t.length = 0;
  if (::write(fd_, frame, frameLength) >= 0) return;
  if (t.segments < 2) {
    logWriteFailure("a packet", errno);
    return;
  }
  // The device refused the train: its segments go one by one, as they came.
  logWriteFailure("a train of TCP segments (its segments are written one by one)", errno);
  const TunOffloadRead cut(reinterpret_cast<const char*>(frame), frameLength);
  if (segment_.size() < t.headers + t.mss) segment_.resize(t.headers + t.mss);
  for (int i = 0; i < cut.packets(); ++i) {
    const int n = cut.packet(i, reinterpret_cast<char*>(segment_.data()), segment_.size());
    if (n < 1) continue;
    ++writes_;
    writeOne(fd_, true, reinterpret_cast<const char*>(segment_.data()), static_cast<size_t>(n));
  }
}
