// TCP segments as the kernel makes them, and the reads an offloading TUN device gives for them, for
// the tests of the device's segmentation offload: what is cut must come out exactly like these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dataplane/tun/tun_offload.h"

namespace edge_test::tcp {

using Bytes = std::vector<unsigned char>;

// The Internet checksum the plain way (RFC 1071): big-endian 16-bit words, an odd byte padded.
inline uint16_t referenceChecksum(const Bytes& data, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < to ? data[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
inline uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
inline uint32_t get32(const Bytes& p, size_t at) { return static_cast<uint32_t>(get16(p, at)) << 16 | get16(p, at + 2); }
inline void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<unsigned char>(v >> 8);
  p[at + 1] = static_cast<unsigned char>(v);
}
inline void put32(Bytes& p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v));
}

constexpr size_t kIp = 20;
constexpr unsigned char kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

inline uint32_t pseudoSum(const Bytes& p, unsigned protocol) {
  return static_cast<uint32_t>(get16(p, 12)) + get16(p, 14) + get16(p, 16) + get16(p, 18) + protocol +
         static_cast<uint32_t>(p.size() - kIp);
}
inline bool ipChecksumRight(const Bytes& p) { return referenceChecksum(p, 0, kIp) == 0xffff; }
inline bool transportChecksumRight(const Bytes& p, unsigned protocol) {
  return referenceChecksum(p, kIp, p.size(), pseudoSum(p, protocol)) == 0xffff;
}

// An IPv4 TCP packet with right checksums: 12 bytes of options (a timestamp, as Linux sends).
struct Segment {
  uint32_t seq = 1000;
  uint16_t id = 7;
  unsigned char flags = kAck;
  uint16_t srcPort = 40000;
  uint16_t window = 500;
  bool dontFragment = true;
  Bytes payload;

  Bytes bytes() const {
    Bytes p(kIp + 32 + payload.size());
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, id);
    p[6] = dontFragment ? 0x40 : 0;
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0a630002);
    put32(p, 16, 0x0a630001);
    put16(p, kIp, srcPort);
    put16(p, kIp + 2, 5201);
    put32(p, kIp + 4, seq);
    put32(p, kIp + 8, 77777);
    p[kIp + 12] = 8 << 4;
    p[kIp + 13] = flags;
    put16(p, kIp + 14, window);
    const unsigned char options[12] = {1, 1, 8, 10, 0, 0, 0, 42, 0, 0, 0, 17};
    std::memcpy(&p[kIp + 20], options, sizeof options);
    std::copy(payload.begin(), payload.end(), p.begin() + kIp + 32);
    put16(p, 10, static_cast<uint16_t>(~referenceChecksum(p, 0, kIp)));
    put16(p, kIp + 16, static_cast<uint16_t>(~referenceChecksum(p, kIp, p.size(), pseudoSum(p, 6))));
    return p;
  }
};

inline Bytes payloadOf(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return b;
}

// The segments the kernel makes of `payload` sent at once with this MSS, from sequence number seq.
inline std::vector<Bytes> kernelSegments(const Bytes& payload, size_t mss, unsigned char flags, uint32_t seq = 1000) {
  std::vector<Bytes> out;
  for (size_t off = 0, i = 0; off < payload.size() || out.empty(); off += mss, ++i) {
    Segment s;
    s.seq = seq + static_cast<uint32_t>(off);
    s.id = static_cast<uint16_t>(7 + i);
    const bool last = off + mss >= payload.size();
    s.flags = static_cast<unsigned char>(flags & ~(i > 0 ? kCwr : 0) & ~(last ? 0 : kFin | kPsh));
    s.payload.assign(payload.begin() + static_cast<long>(std::min(off, payload.size())),
                     payload.begin() + static_cast<long>(std::min(off + mss, payload.size())));
    out.push_back(s.bytes());
  }
  return out;
}

// What the kernel hands the reader for such a send: the header and one packet of the whole train,
// its TCP checksum field holding the pseudo-header's sum.
inline Bytes trainRead(const Bytes& payload, size_t mss, unsigned char flags, uint32_t seq = 1000) {
  Segment whole;
  whole.seq = seq;
  whole.flags = flags;
  whole.payload = payload;
  Bytes p = whole.bytes();
  put16(p, kIp + 16, referenceChecksum(p, 0, 0, pseudoSum(p, 6)));
  TunOffloadHeader h{kTunNeedsChecksum, kTunGsoTcpV4, static_cast<uint16_t>(kIp + 32), static_cast<uint16_t>(mss), kIp, 16};
  Bytes read(sizeof h);
  std::memcpy(read.data(), &h, sizeof h);
  read.insert(read.end(), p.begin(), p.end());
  return read;
}

// The packets a read stands for (an empty one where a packet could not be written out).
inline std::vector<Bytes> cut(const Bytes& read) {
  const TunOffloadRead r(reinterpret_cast<const char*>(read.data()), read.size());
  std::vector<Bytes> out;
  for (int i = 0; i < r.packets(); ++i) {
    Bytes p(1500);
    const int n = r.packet(i, reinterpret_cast<char*>(p.data()), p.size());
    p.resize(static_cast<size_t>(n > 0 ? n : 0));
    out.push_back(p);
  }
  return out;
}

}  // namespace edge_test::tcp
