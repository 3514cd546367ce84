// Packet records and their buffers: every buffer holds its full size, none overlaps another or the
// record, and a read packet keeps its own copy of the bytes. Run under AddressSanitizer, a buffer
// that is too short or shared shows up here.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/block_pool.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "transport_test_support.h"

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

TEST(BlockPool, HandsOutEachBlockOnceUntilGivenBackAndThenTheLastGivenFirst) {
  Transport::BlockPool pool(100, 5);
  std::set<void*> out;
  while (void* b = pool.take()) {
    EXPECT_TRUE(pool.owns(b));
    EXPECT_TRUE(out.insert(b).second) << "a block handed out twice";
    std::memset(b, 0x5a, 100);  // every byte of a block is the taker's
  }
  EXPECT_EQ(out.size(), 5u);
  EXPECT_EQ(pool.available(), 0u);
  void* last = *out.begin();
  pool.give(last);
  EXPECT_EQ(pool.take(), last) << "the warmest block is taken first";
  for (void* b : out) pool.give(b);
  EXPECT_EQ(pool.available(), 5u);
  int outside = 0;
  EXPECT_FALSE(pool.owns(&outside));
}

// Whether the page holding `p` is in memory.
bool resident(const void* p) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) / page * page;
  EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), page, &in), 0);
  return (in & 1) != 0;
}

// The pages that only free blocks cover go back to the system; the blocks still out keep their
// bytes; the free blocks come back lowest first, each once.
TEST(BlockPool, ReleaseIdleGivesBackThePagesOfFreeBlocksOnly) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr uint32_t kBlocks = 64;
  Transport::BlockPool pool(page, kBlocks);
  std::vector<char*> blocks;
  while (void* b = pool.take()) {
    std::memset(b, 0x5a, page);
    blocks.push_back(static_cast<char*>(b));
  }
  ASSERT_EQ(blocks.size(), kBlocks);
  std::sort(blocks.begin(), blocks.end());
  std::vector<char*> kept;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 8 == 0) {
      kept.push_back(blocks[i]);
    } else {
      pool.give(blocks[i]);
    }
  }
  pool.releaseIdle();
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i % 8 == 0) continue;
    // A page wholly inside a run of free blocks: from the run's second block to its second last.
    const bool wholeRunPage = i % 8 >= 2 && i % 8 <= 6;
    if (wholeRunPage) EXPECT_FALSE(resident(blocks[i] + page / 2)) << "free block " << i << " still in memory";
  }
  for (char* b : kept) {
    EXPECT_TRUE(resident(b)) << "a block still out lost its page";
    EXPECT_EQ(std::count(b, b + page, 0x5a), static_cast<long>(page)) << "a block still out lost its bytes";
  }
  EXPECT_EQ(pool.available(), kBlocks - kept.size());
  EXPECT_EQ(pool.take(), blocks[1]) << "the lowest free block comes first";
  pool.give(blocks[1]);
  for (char* b : kept) pool.give(b);
  EXPECT_EQ(pool.available(), kBlocks);
  std::set<void*> again;
  while (void* b = pool.take()) EXPECT_TRUE(again.insert(b).second) << "a block handed out twice";
  EXPECT_EQ(again.size(), kBlocks);
  for (void* b : again) pool.give(b);
}

// A connection's close gives back what its packets touched of the pools: a burst's deepest queue
// stays in memory no longer than its connection.
TEST(PacketMemory, AConnectionsCloseGivesBackThePagesItsPacketsTouched) {
  pop.clientIp = "10.8.0.2";
  pop.serverIp = "10.8.0.1";
  auto connection = std::make_unique<edge_test::LoopConnection>();
  ASSERT_EQ(connection->started, 1);
  std::vector<Transport::WritePacket*> burst;
  for (int i = 0; i < 512; ++i) {
    Transport::WritePacket* p = Transport::init_write_packet();
    ASSERT_NE(p, nullptr);
    std::memset(p->pt, 0x5a, Transport::kPacketBufferSize);
    burst.push_back(p);
  }
  std::sort(burst.begin(), burst.end());
  const char* middle = reinterpret_cast<const char*>(burst[burst.size() / 2]);
  for (Transport::WritePacket* p : burst) Transport::destroy_write_packet(p);
  EXPECT_TRUE(resident(middle));
  connection.reset();  // the close
  EXPECT_FALSE(resident(middle)) << "the burst's packets stay in memory after their connection";
}

TEST(BlockPool, ThreadsTakingAndGivingNeverShareABlock) {
  // Each thread marks what it holds and checks the mark before giving it back: a block handed to two
  // threads at once shows as a changed mark (and, under ThreadSanitizer, as a race).
  Transport::BlockPool pool(sizeof(int), 64);
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([&pool, &shared, t] {
      std::vector<int*> held;
      for (int round = 0; round < 20000; ++round) {
        if (int* b = static_cast<int*>(pool.take())) {
          *b = t;
          held.push_back(b);
        }
        if (held.size() > 8 || (round % 3 == 0 && !held.empty())) {
          if (*held.back() != t) shared.fetch_add(1);
          pool.give(held.back());
          held.pop_back();
        }
      }
      for (int* b : held) pool.give(b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(pool.available(), 64u);
}

TEST(PacketMemory, PoolsHoldEveryQueuedPacketAndWhatIsInHand) {
  // A packet beyond the pool is refused (the producer drops it as a full queue would), and one
  // given back can be taken again.
  Transport::BlockPool& pool = Transport::writePacketPool().blocks();
  EXPECT_EQ(pool.capacity(), Transport::kQueueLimit + Transport::kControlHeadroom + Transport::kPoolInHand);
  std::vector<Transport::WritePacket*> all;
  while (Transport::WritePacket* p = Transport::init_write_packet()) all.push_back(p);
  EXPECT_EQ(all.size(), pool.capacity());
  EXPECT_EQ(Transport::init_write_packet(), nullptr);
  Transport::destroy_write_packet(all.back());
  all.pop_back();
  Transport::WritePacket* again = Transport::init_write_packet();
  ASSERT_NE(again, nullptr);
  all.push_back(again);
  for (Transport::WritePacket* p : all) Transport::destroy_write_packet(p);
  EXPECT_EQ(pool.available(), pool.capacity());
}

}  // namespace
