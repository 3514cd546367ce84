/*
 * Carries IP packets between the TUN device and the client in one of four modes. Outbound, fromTun
 * sends a packet as is, appends it to the held group (fecAppend, sent as Reed-Solomon symbols by
 * fecFlush), or frames it into the KCP stream, whose segments reach kcpOutput and leave directly
 * or as items of a group. Inbound, fromClient passes payloads to the device, or to fecSymbol,
 * which gathers a group's symbols until k are held; deliverGroup then rebuilds the items and item
 * hands each to the device or to KCP, and kcpDrain cuts KCP's byte stream back into frames.
 * endOfBurst, endOfReads and tick send what is held and drive KCP's clock.
 */
#include "transport_server/peer_delivery.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ikcp.h"
#include "rsfec.h"

namespace {

// A symbol packet, header and symbol, stays within this many bytes: fecFlush caps the symbol at
// (1484 - 11) & ~3 = 1472 bytes.
constexpr int kMaxPayload = 1484;
// Group number (4 bytes), k, n and index (1 each), symbol size and held length (2 each).
constexpr int kSymbolHeader = 11;
// A group is dropped once a group 128 or more numbers newer has started.
constexpr uint32_t kGroupLifetime = 128;

// The unsigned char casts keep a byte of 0x80 or more from sign-extending into the high bits.
uint16_t be16(const char* d) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[0]) << 8 | static_cast<unsigned char>(d[1]));
}
void putBe16(uint16_t v, char* d) {
  d[0] = static_cast<char>(v >> 8);
  d[1] = static_cast<char>(v);
}

}  // namespace

// Unknown text returns false and leaves *mode as it was.
bool PeerDelivery::parseMode(const std::string& text, Mode* mode) {
  if (text == "none") *mode = Mode::None;
  else if (text == "fec") *mode = Mode::Fec;
  else if (text == "kcp") *mode = Mode::Kcp;
  else if (text == "kcp+fec") *mode = Mode::KcpFec;
  else return false;
  return true;
}

// The source count is clamped to 1..20 and the repair count to 0..(24 - source), so a group never
// exceeds 24 symbols: 10 and 2 stay as given, while 30 and 8 become 20 and 4.
PeerDelivery::PeerDelivery(Mode mode, int fecSource, int fecRepair, uint32_t conv, Sink sendPayload, Sink toTun)
    : mode_(mode), source_(std::clamp(fecSource, 1, 20)), repair_(std::clamp(fecRepair, 0, 24 - source_)),
      send_(std::move(sendPayload)), toTun_(std::move(toTun)) {
  if (mode_ == Mode::Kcp || mode_ == Mode::KcpFec) {
    // The client's settings: fast, windowed, in stream mode.
    kcp_ = ikcp_create(conv, this);
    ikcp_setoutput(kcp_, kcpOutput);
    // Arguments: no delay, a 1 ms interval, fast resend after 2 skipped acknowledgements, and no
    // congestion window.
    ikcp_nodelay(kcp_, 1, 1, 2, 1);
    ikcp_wndsize(kcp_, 2048, 2048);
    // Set on the field directly, since ikcp_nodelay raises an interval under 10 ms to 10.
    kcp_->interval = 1;
    // In stream mode KCP may join or split what ikcp_send was given, so each packet carries its
    // own "Jq" and length framing for kcpDrain.
    kcp_->stream = 1;
    ikcp_update(kcp_, nowMs());
  }
}

PeerDelivery::~PeerDelivery() {
  if (kcp_ != nullptr) ikcp_release(kcp_);
}

// Cut to 32 bits, the width of KCP's clock; unsigned differences of these values stay right across
// a wrap.
uint32_t PeerDelivery::nowMs() const {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void PeerDelivery::fromTun(const char* packet, size_t n) {
  switch (mode_) {
    case Mode::None: send_(packet, n); break;
    case Mode::Fec:
      fecAppend(packet, n);
      // The group leaves as soon as it holds source_ packets; a smaller group waits for endOfBurst
      // or tick.
      if (fecCount_ >= source_) fecFlush();
      break;
    case Mode::Kcp:
    case Mode::KcpFec: {
      // A frame is the packet plus 4 bytes: a 60-byte packet becomes a 64-byte frame.
      std::vector<char> frame(n + 4);
      frame[0] = 'J';
      frame[1] = 'q';
      putBe16(static_cast<uint16_t>(n), &frame[2]);
      std::memcpy(&frame[4], packet, n);
      ikcp_send(kcp_, frame.data(), static_cast<int>(frame.size()));
      break;
    }
  }
}

void PeerDelivery::endOfBurst() {
  if (kcp_ != nullptr) {
    // KCP's clock is brought up to date first, so the segments ikcp_flush sends now carry the
    // present time.
    kcp_->current = nowMs();
    ikcp_flush(kcp_);
  }
  // Sends any partial group, even one holding a single item.
  fecFlush();
}

void PeerDelivery::fromClient(const char* payload, size_t n) {
  switch (mode_) {
    case Mode::None: toTun_(payload, n); break;
    case Mode::Fec: fecSymbol(payload, n); break;
    case Mode::Kcp:
      kcp_->current = nowMs();
      ikcp_input(kcp_, payload, static_cast<long>(n));
      kcpDrain();
      break;
    case Mode::KcpFec:
      kcp_->current = nowMs();
      // A completed group's items go to ikcp_input through item(), so the clock is set before
      // them.
      fecSymbol(payload, n);
      kcpDrain();
      break;
  }
}

int PeerDelivery::tick() {
  // Without KCP nothing is timed here, so the session may wait the full 50 ms.
  if (kcp_ == nullptr) return 50;
  const uint32_t now = nowMs();
  ikcp_update(kcp_, now);
  // In kcp+fec, what ikcp_update just sent sits in fecBuf_, so it is sent at once.
  fecFlush();
  const uint32_t next = ikcp_check(kcp_, now);
  // KCP's next due time becomes a wait of 1 to 50 ms; a time already due gives 0, raised to 1.
  return static_cast<int>(std::clamp<uint32_t>(next - now, 1, 50));
}

int PeerDelivery::kcpOutput(const char* buf, int len, IKCPCB*, void* user) {
  auto* self = static_cast<PeerDelivery*>(user);
  if (self->mode_ == Mode::KcpFec) {
    // The full group leaves before the segment is added, so a group of segments holds at most
    // source_ items.
    if (self->fecCount_ >= self->source_) self->fecFlush();
    self->fecAppend(buf, static_cast<size_t>(len));
  } else {
    self->send_(buf, static_cast<size_t>(len));
  }
  // KCP is told the segment went out.
  return 0;
}

void PeerDelivery::fecAppend(const char* item, size_t n) {
  const size_t at = fecBuf_.size();
  fecBuf_.resize(at + 2 + n);
  // An item is stored as a 2-byte length and its bytes, so a 100-byte item adds 102 bytes.
  putBe16(static_cast<uint16_t>(n), &fecBuf_[at]);
  std::memcpy(&fecBuf_[at + 2], item, n);
  ++fecCount_;
}

// Cuts the held items into k source symbols and adds the repair symbols.
void PeerDelivery::fecFlush() {
  if (fecBuf_.empty()) return;
  const int len = static_cast<int>(fecBuf_.size());
  // The symbol size is len/source_ rounded down to a multiple of 4, plus 4, within 32..1472. Ten
  // 100-byte items give len 1020, s 104, k 10 and, with two repair symbols, n 12; one 60-byte
  // packet gives len 62, s 32, k 2 and n 4.
  const int s = std::clamp(((len / source_) & ~3) + 4, 32, (kMaxPayload - kSymbolHeader) & ~3);
  const int k = (len + s - 1) / s;
  // The counts travel in one byte each, and a group never has more than 24 symbols.
  const int n = std::min(k + repair_, 24);
  // Symbols start zeroed, so the last source symbol is padded with zeros past len.
  std::vector<std::vector<uint8_t>> symbols(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(s), 0));
  for (int i = 0; i < k; ++i) {
    const int take = std::min(s, len - i * s);
    std::memcpy(symbols[static_cast<size_t>(i)].data(), &fecBuf_[static_cast<size_t>(i * s)], static_cast<size_t>(take));
  }
  std::vector<const uint8_t*> src;
  std::vector<uint8_t*> rep;
  // The first k symbols carry the held bytes and the rest receive the repair data.
  for (int i = 0; i < n; ++i) (i < k ? src.push_back(symbols[static_cast<size_t>(i)].data()) : rep.push_back(symbols[static_cast<size_t>(i)].data()));
  // With no repair symbols the source symbols are sent alone.
  if (n > k) rsfec::encode(k, n, static_cast<size_t>(s), src.data(), rep.data());
  const uint32_t g = groupSeq_++;
  std::vector<char> packet(static_cast<size_t>(kSymbolHeader + s));
  for (int i = 0; i < n; ++i) {
    packet[0] = static_cast<char>(g >> 24);
    packet[1] = static_cast<char>(g >> 16);
    packet[2] = static_cast<char>(g >> 8);
    packet[3] = static_cast<char>(g);
    packet[4] = static_cast<char>(k);
    packet[5] = static_cast<char>(n);
    packet[6] = static_cast<char>(i);
    putBe16(static_cast<uint16_t>(s), &packet[7]);
    // The held length lets the receiver stop before the padding.
    putBe16(static_cast<uint16_t>(len), &packet[9]);
    std::memcpy(&packet[kSymbolHeader], symbols[static_cast<size_t>(i)].data(), static_cast<size_t>(s));
    send_(packet.data(), packet.size());
  }
  fecBuf_.clear();
  fecCount_ = 0;
}

void PeerDelivery::fecSymbol(const char* d, size_t n) {
  // Every check rejects the packet silently: a short header, a bad count or index, a symbol longer
  // than the packet, or a length beyond k symbols.
  if (n < kSymbolHeader) return;
  const uint32_t g = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                     static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 | static_cast<unsigned char>(d[3]);
  const int k = static_cast<unsigned char>(d[4]), total = static_cast<unsigned char>(d[5]);
  const int index = static_cast<unsigned char>(d[6]), size = be16(d + 7), length = be16(d + 9);
  if (k == 0 || total < k || total > 24 || index >= total || size == 0 ||
      static_cast<size_t>(size) + kSymbolHeader > n || length > k * size) {
    return;
  }
  // The signed difference counts group g as newer when it is less than 2^31 ahead, so numbers that
  // wrap still compare right.
  if (static_cast<int32_t>(g - newestGroup_) > 0) {
    newestGroup_ = g;
    // Groups too old to complete: the oldest numbers come first (the numbers of one session do not
    // wrap), so only the front is looked at, and only when a newer group starts.
    while (!groups_.empty() &&
           static_cast<int32_t>(newestGroup_ - groups_.begin()->first) >= static_cast<int32_t>(kGroupLifetime)) {
      groups_.erase(groups_.begin());
    }
  }
  // The group's first symbol fixes its shape for the symbols that follow.
  Group& group = groups_[g];
  if (group.k == 0) {
    group.k = k;
    group.n = total;
    group.size = size;
    group.length = length;
    group.symbols.resize(static_cast<size_t>(total));
  }
  // Ignores symbols of a finished group, symbols whose counts or size disagree with the group's,
  // and repeated indexes.
  if (group.done || group.k != k || group.n != total || group.size != size ||
      !group.symbols[static_cast<size_t>(index)].empty()) {
    return;
  }
  group.symbols[static_cast<size_t>(index)].assign(d + kSymbolHeader, d + kSymbolHeader + size);
  // Any k distinct symbols rebuild the group. With k 10 and n 12, the tenth triggers decoding and
  // the last two meet done.
  if (++group.held < group.k) return;
  group.done = true;
  deliverGroup(group);
  // The symbols are freed, but the entry stays marked done, so late symbols do not start the group
  // again before it is pruned.
  group.symbols.clear();
}

void PeerDelivery::deliverGroup(const Group& g) {
  // A symbol not received is passed to the decoder as null.
  std::vector<const uint8_t*> in(static_cast<size_t>(g.n), nullptr);
  for (int i = 0; i < g.n; ++i) {
    if (!g.symbols[static_cast<size_t>(i)].empty()) in[static_cast<size_t>(i)] = g.symbols[static_cast<size_t>(i)].data();
  }
  std::vector<uint8_t> data(static_cast<size_t>(g.k * g.size));
  std::vector<uint8_t*> out(static_cast<size_t>(g.k));
  for (int i = 0; i < g.k; ++i) out[static_cast<size_t>(i)] = data.data() + static_cast<size_t>(i * g.size);
  // A group the decoder cannot rebuild delivers none of its items.
  if (!rsfec::decode(g.k, g.n, static_cast<size_t>(g.size), in.data(), out.data())) return;
  const char* d = reinterpret_cast<const char*>(data.data());
  for (int off = 0; off + 2 <= g.length;) {
    const int len = be16(d + off);
    // An item reaching past the held length ends the walk; the bytes after it are padding.
    if (off + 2 + len > g.length) break;
    item(d + off + 2, static_cast<size_t>(len));
    off += 2 + len;
  }
}

void PeerDelivery::item(const char* d, size_t n) {
  if (mode_ == Mode::KcpFec) {
    ikcp_input(kcp_, d, static_cast<long>(n));
  } else {
    toTun_(d, n);
  }
}

void PeerDelivery::kcpDrain() {
  char buf[4096];
  for (;;) {
    // A result below 1 means KCP has no more data ready.
    const int got = ikcp_recv(kcp_, buf, sizeof buf);
    if (got < 1) break;
    // Bytes collect in stream_ because a frame may arrive across several receives.
    stream_.insert(stream_.end(), buf, buf + got);
  }
  size_t off = 0;
  while (stream_.size() - off >= 4) {
    if (stream_[off] != 'J' || stream_[off + 1] != 'q') {
      // Advancing one byte at a time finds the next "Jq" after bytes that do not form a frame.
      ++off;  // not a frame: look for the next one
      continue;
    }
    const size_t len = be16(&stream_[off + 2]);
    // An incomplete frame stays in stream_ until more bytes arrive.
    if (stream_.size() - off < len + 4) break;
    toTun_(&stream_[off + 4], len);
    off += len + 4;
  }
  // The delivered frames are erased in one step, after the loop.
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(off));
}

void PeerDelivery::endOfReads() {
  // The run's acknowledgements leave together, as few datagrams as they fill, and without waiting
  // for a tick: the client's window moves on at once. One datagram per segment received would
  // cost the client a record to decrypt for each.
  if (kcp_ != nullptr && kcp_->ackcount > 0) {
    kcp_->current = nowMs();
    ikcp_flush(kcp_);
  }
  // In kcp+fec the acknowledgements ikcp_flush produced wait in fecBuf_, so the group is sent
  // here; in kcp mode fecBuf_ is empty.
  if (kcp_ != nullptr) fecFlush();
}
