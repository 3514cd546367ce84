#include "dataplane/connection/fec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"
#include "rsfec.h"

uint32_t fec_packet_seq = 0;
FecSymbol** fec_packet_array = nullptr;

namespace {

constexpr int kGroupSlots = 65536;
constexpr uint32_t kGroupLifetime = 128;

static_assert(std::numeric_limits<decltype(Transport::KestanConnection::snd_fec_buf_len)>::max() >= kFecSendBufferSize,
              "the send buffer's length must hold the whole buffer");
// A group cut by its source count holds at most 20 full-size symbols: its length fits the symbol
// packet's 16-bit field.
static_assert(kFecMaxSource * kFecMaxSymbol <= 0xFFFF, "group data lengths fit 16 bits");

// The receive table's lock: the close frees the table after a wait for the workers that has a time
// bound, so a decode that outlived that wait may still be at work on it.
std::mutex receiveTableMutex;

// What the table holds (under the lock): the groups in the order they were opened, their count and
// the bytes of their stored symbols.
FecSymbol* oldestHeld = nullptr;
FecSymbol* newestHeld = nullptr;
size_t heldGroups = 0;
size_t heldBytes = 0;
std::atomic<uint64_t> groupsDropped{0};

void dropSymbol(const char* why) {
  if (logger) logger->error("fec_symbol dropped: %s", why);
}

void hold(FecSymbol* g) {
  g->older = newestHeld;
  g->newer = nullptr;
  (newestHeld ? newestHeld->newer : oldestHeld) = g;
  newestHeld = g;
  ++heldGroups;
}

size_t storedBytes(const FecSymbol* g) {
  size_t stored = 0;
  for (int i = 0; i < g->n; ++i) stored += g->temp_symbols_tab[i] != nullptr ? g->symbol_size : 0;
  return stored;
}

// Frees the group in a slot of the table and forgets it.
void releaseGroup(FecSymbol*& slot) {
  FecSymbol* g = slot;
  (g->older ? g->older->newer : oldestHeld) = g->newer;
  (g->newer ? g->newer->older : newestHeld) = g->older;
  --heldGroups;
  heldBytes -= storedBytes(g);
  free_fec_packet(g);
  slot = nullptr;
}

// The bound on what is held: the oldest group goes, counted. A peer can keep this up for ever, so
// the line is written at the first drop and then whenever the count doubles.
void dropOldestGroup() {
  const uint32_t g = oldestHeld->packet_seq;
  releaseGroup(fec_packet_array[g & 0xFFFF]);
  const uint64_t dropped = ++groupsDropped;
  if ((dropped & (dropped - 1)) == 0 && logger) {
    logger->warn("fec: group %u dropped to bound the groups held (%llu dropped so far)", g,
                 static_cast<unsigned long long>(dropped));
  }
}

// Hands the items of a rebuilt group to the mode's sink; an item running past the data ends it.
void deliverItems(const char* data, int length) {
  const Transport::KestanConnection* c = kestan_connection;
  const bool toKcp = c != nullptr && static_cast<unsigned char>(c->redundancy_type) == RED_KCP_FEC;
  int off = 0;
  while (off + 2 <= length) {
    const int itemLength = bytes_to_uint16(data + off);
    if (off + 2 + itemLength > length) break;
    if (toKcp) {
      kcp_input_segment(data + off + 2, itemLength);
    } else {
      transport_write_tun(data + off + 2, itemLength);
    }
    off += 2 + itemLength;
  }
}

void tryDecode(FecSymbol* g) {
  g->dec_fin = true;
  const size_t size = g->symbol_size;
  // Kept between groups (under the table's lock): a group allocates nothing to be decoded.
  static std::vector<uint8_t> data;
  static std::vector<uint8_t*> out;
  static std::vector<const uint8_t*> symbols;
  data.resize(static_cast<size_t>(g->k) * size);
  out.resize(g->k);
  for (int i = 0; i < g->k; ++i) out[static_cast<size_t>(i)] = data.data() + static_cast<size_t>(i) * size;
  symbols.resize(g->n);
  for (int i = 0; i < g->n; ++i) symbols[static_cast<size_t>(i)] = static_cast<const uint8_t*>(g->temp_symbols_tab[i]);
  if (!rsfec::decode(g->k, g->n, size, symbols.data(), out.data())) {
    if (logger) logger->error("fec group %u could not be decoded", g->packet_seq);
    return;
  }
  deliverItems(reinterpret_cast<const char*>(data.data()), g->ori_len);
  // The stored copies are not needed any more: later symbols are only counted.
  heldBytes -= storedBytes(g);
  for (int i = 0; i < g->n; ++i) {
    delete[] static_cast<char*>(g->temp_symbols_tab[i]);
    g->temp_symbols_tab[i] = nullptr;
  }
}

}  // namespace

FecCounts fec_counts() {
  FecCounts counts{static_cast<int>(std::min<uint32_t>(pop.fecSource, kFecMaxSource)),
                   static_cast<int>(std::min<uint32_t>(pop.fecRepair, kFecMaxTotal))};
  if (counts.source == 0) {
    counts.source = kFecDefaultSource;
    if (pop.fecRepair == 0) counts.repair = kFecDefaultRepair;
  }
  counts.repair = std::min(counts.repair, kFecMaxTotal - counts.source);
  return counts;
}

FecShape fec_shape(int len, int source) {
  const int symbol = std::clamp(((len / source) & ~3) + 4, kFecMinSymbol, kFecMaxSymbol);
  return {symbol, (len + symbol - 1) / symbol};
}

void init_fec() {
  std::lock_guard lock(receiveTableMutex);
  if (fec_packet_array == nullptr) fec_packet_array = new FecSymbol*[kGroupSlots]();
}

void free_fec_packet(FecSymbol* group) {
  if (group == nullptr) return;
  for (int i = 0; i < group->n; ++i) delete[] static_cast<char*>(group->temp_symbols_tab[i]);
  delete[] group->temp_symbols_tab;
  delete group;
}

void free_fec() {
  std::lock_guard lock(receiveTableMutex);
  if (fec_packet_array == nullptr) return;
  while (oldestHeld != nullptr) releaseGroup(fec_packet_array[oldestHeld->packet_seq & 0xFFFF]);
  delete[] fec_packet_array;
  fec_packet_array = nullptr;
}

void fec_encode(char* data, uint16_t len) {
  if (len == 0) return;
  const FecCounts counts = fec_counts();
  const auto [s, k] = fec_shape(len, counts.source);
  if (k > kFecMaxSource) {
    if (logger) logger->error("fec_encode: %d bytes need %d source symbols, dropped", len, k);
    return;
  }
  const int n = std::min(k + counts.repair, kFecMaxTotal);
  const uint32_t g = fec_packet_seq++;

  // Kept between groups: a group allocates nothing but its packets, which come from their pool.
  thread_local std::vector<Transport::WritePacket*> packets;
  thread_local std::vector<uint8_t*> symbols;
  packets.assign(static_cast<size_t>(n), nullptr);
  symbols.assign(static_cast<size_t>(n), nullptr);
  for (int i = 0; i < n; ++i) {
    Transport::WritePacket* p = Transport::init_write_packet();
    if (p == nullptr) {  // every packet is in use: the group is dropped, as by a full queue
      for (int made = 0; made < i; ++made) Transport::destroy_write_packet(packets[static_cast<size_t>(made)]);
      return;
    }
    p->type = TYPE_PAYLOAD;
    p->pt_length = static_cast<int16_t>(s + kFecSymbolHeader);
    p->pKestan_connection = kestan_connection;
    char* h = p->pt + Transport::kHeaderLength;
    uint32_to_bytes(g, h);
    h[4] = static_cast<char>(k);
    h[5] = static_cast<char>(n);
    h[6] = static_cast<char>(i);
    uint16_to_bytes(static_cast<uint16_t>(s), h + 7);
    uint16_to_bytes(len, h + 9);
    symbols[static_cast<size_t>(i)] = reinterpret_cast<uint8_t*>(h + kFecSymbolHeader);
    packets[static_cast<size_t>(i)] = p;
  }
  // Source symbols: slices of the data, the last padded with zeros.
  for (int i = 0; i < k; ++i) {
    const int off = i * s;
    const int take = std::min(s, len - off);
    std::memcpy(symbols[static_cast<size_t>(i)], data + off, static_cast<size_t>(take));
    if (take < s) std::memset(symbols[static_cast<size_t>(i)] + take, 0, static_cast<size_t>(s - take));
  }
  if (n > k && !rsfec::encode(k, n, static_cast<size_t>(s), symbols.data(), symbols.data() + k)) {
    if (logger) logger->error("fec_encode: group %u could not be encoded", g);
    for (Transport::WritePacket* p : packets) Transport::destroy_write_packet(p);
    return;
  }
  for (Transport::WritePacket* p : packets) submitSendTask(p);
}

void fec_decode(Transport::ReadPacket* p) {
  std::lock_guard lock(receiveTableMutex);
  if (fec_packet_array == nullptr) return;
  const int available = p->payload_length;
  if (available < kFecSymbolHeader) return dropSymbol("shorter than its header");
  const char* d = p->pt_index;
  const uint32_t g = bytes_to_uint32(d);
  const int k = static_cast<unsigned char>(d[4]);
  const int n = static_cast<unsigned char>(d[5]);
  const int index = static_cast<unsigned char>(d[6]);
  const int size = bytes_to_uint16(d + 7);
  const int dataLength = bytes_to_uint16(d + 9);
  if (size == 0 || size > available - kFecSymbolHeader) return dropSymbol("symbol length does not fit the packet");

  FecSymbol*& stale = fec_packet_array[(g - kGroupLifetime) & 0xFFFF];
  if (stale != nullptr) releaseGroup(stale);
  FecSymbol*& slot = fec_packet_array[g & 0xFFFF];
  if (slot != nullptr && slot->packet_seq != g) releaseGroup(slot);
  if (slot == nullptr) {
    if (n > kFecMaxTotal || k > kFecMaxSource) {
      if (logger) {
        logger->error("fec_symbol error");
        logger->error("fec_symbol k=%d", k);
        logger->error("fec_symbol n=%d", n);
      }
      return;
    }
    if (k == 0 || n < k) return dropSymbol("k and n do not make a group");
    if (dataLength > k * size || k * size > kFecMaxGroupData) return dropSymbol("group data does not fit the group");
    while (heldGroups >= static_cast<size_t>(kFecMaxHeldGroups)) dropOldestGroup();
    slot = new FecSymbol{g, 0, false, static_cast<uint8_t>(k), static_cast<uint8_t>(n), static_cast<uint16_t>(size),
                         static_cast<uint16_t>(dataLength), new void*[static_cast<size_t>(n)](), nullptr, nullptr};
    hold(slot);
  } else if (slot->k != k || slot->n != n || slot->symbol_size != size || slot->ori_len != dataLength) {
    return dropSymbol("does not match its group");
  }
  FecSymbol* group = slot;
  if (index >= group->n) return dropSymbol("index outside its group");
  if (group->dec_fin) {
    ++group->r;
    return;
  }
  if (group->temp_symbols_tab[index] != nullptr) return;  // a duplicate adds nothing
  ++group->r;
  while (heldBytes + static_cast<size_t>(size) > kFecMaxHeldBytes && oldestHeld != group) dropOldestGroup();
  char* copy = new char[static_cast<size_t>(size)];
  std::memcpy(copy, d + kFecSymbolHeader, static_cast<size_t>(size));
  group->temp_symbols_tab[index] = copy;
  heldBytes += static_cast<size_t>(size);
  if (group->r >= group->k) tryDecode(group);
}

FecHeld fec_held() {
  std::lock_guard lock(receiveTableMutex);
  return {heldGroups, heldBytes};
}

uint64_t fec_groups_dropped() { return groupsDropped.load(); }

int fec_send_append(Transport::KestanConnection* c, const char* data, int len) {
  if (c == nullptr || c->snd_fec_buf == nullptr || len < 0 || len + 2 > kFecSendBufferSize) return 0;
  // The group is cut before an item that would not fit or would need one symbol more than the
  // source count (a group of more than 20 source symbols would be refused).
  const int grown = static_cast<int>(c->snd_fec_buf_len) + 2 + len;
  const int source = fec_counts().source;
  if (c->snd_fec_buf_len > 0 && (grown > kFecSendBufferSize || fec_shape(grown, source).k > source)) fec_send_flush(c);
  char* at = c->snd_fec_buf + c->snd_fec_buf_len;
  uint16_to_bytes(static_cast<uint16_t>(len), at);
  std::memcpy(at + 2, data, static_cast<size_t>(len));
  c->snd_fec_buf_len += static_cast<uint32_t>(2 + len);
  return ++c->snd_fec_buf_count;
}

void fec_send_flush(Transport::KestanConnection* c) {
  if (c == nullptr || c->snd_fec_buf_len == 0) return;
  fec_encode(c->snd_fec_buf, static_cast<uint16_t>(c->snd_fec_buf_len));
  c->snd_fec_buf_len = 0;
  c->snd_fec_buf_count = 0;
}

void fec_tun_packet(Transport::WritePacket* p) {
  Transport::KestanConnection* c = p->pKestan_connection;
  if (fec_send_append(c, p->pt + Transport::kHeaderLength, p->pt_length) >= fec_counts().source) fec_send_flush(c);
  Transport::destroy_write_packet(p);
}

void fec_tun_batch_end() { fec_send_flush(kestan_connection); }
