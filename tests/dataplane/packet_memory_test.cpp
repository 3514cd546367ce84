// Packet records and their buffers: every buffer holds its full size, none overlaps another or the
// record, and a read packet keeps its own copy of the bytes. Run under AddressSanitizer, a buffer
// that is too short or shared shows up here.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dataplane/packet_allocation.h"

namespace {

TEST(PacketMemory, WritePacketBuffersAreWholeAndSeparate) {
  Transport::WritePacket* p = Transport::init_write_packet();
  EXPECT_EQ(p->pt_length, 0);
  EXPECT_EQ(p->payload, nullptr);
  EXPECT_EQ(p->pKestan_connection, nullptr);
  std::memset(p->pt, 'p', Transport::kPacketBufferSize);
  std::memset(p->ct, 'c', Transport::kPacketBufferSize);
  p->type = TYPE_PAYLOAD;
  p->pt_length = Transport::kMaxPayload;
  EXPECT_EQ(p->pt[Transport::kPacketBufferSize - 1], 'p');
  EXPECT_EQ(p->ct[0], 'c');
  EXPECT_EQ(p->type, TYPE_PAYLOAD);
  EXPECT_EQ(p->pt_length, Transport::kMaxPayload);
  Transport::destroy_write_packet(p);
  Transport::destroy_write_packet(nullptr);
}

TEST(PacketMemory, ReadPacketCopiesItsBytes) {
  struct Case {
    int n;
    bool withData;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{1500, true}, Case{4096, true}, Case{65535, true},
                        Case{100, false}}) {
    SCOPED_TRACE(c.n);
    std::string source(static_cast<size_t>(c.n), 's');
    for (int i = 0; i < c.n; ++i) source[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    Transport::ReadPacket* p = Transport::init_read_packet(c.withData ? source.data() : nullptr, c.n);
    EXPECT_EQ(p->nread, c.n);
    EXPECT_EQ(p->pt_index, p->pt);
    EXPECT_EQ(p->pt_length, 0);
    EXPECT_EQ(p->pKestan_connection, nullptr);
    if (c.withData) {
      EXPECT_NE(p->data, source.data());
      EXPECT_EQ(std::string(p->data, static_cast<size_t>(c.n)), source);
    }
    source.assign(source.size(), 'x');  // the packet's copy is its own
    std::memset(p->pt, 'p', Transport::kReadPacketScratchSize);
    if (c.n > 0) std::memset(p->data, 'd', static_cast<size_t>(c.n));
    EXPECT_EQ(p->pt[Transport::kReadPacketScratchSize - 1], 'p');
    if (c.n > 0) EXPECT_EQ(p->data[c.n - 1], 'd');
    Transport::destroy_read_packet(p);
  }
  Transport::destroy_read_packet(nullptr);
}

}  // namespace
