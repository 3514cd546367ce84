// Records of an established datagram session written in a batch: held, then sent together when
// the batch ends, each as its own datagram, in order and unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "dataplane/datagram_batch.h"

namespace {

class DatagramBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    channelSizeDatagramBuffers(receiver);
    io.datagram = true;
    io.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(io.sock, 0);
    ASSERT_EQ(::connect(io.sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (receiver >= 0) ::close(receiver);
  }

  // Writes records of the given sizes in a batch (held unless the batch is full); each is filled
  // with its index so order and content show at the receiver.
  void send(const std::vector<int>& sizes, bool inBatch = true) {
    io.holding = inBatch;
    for (int size : sizes) {
      const std::vector<char> record(static_cast<size_t>(size), static_cast<char>(sent++));
      ASSERT_EQ(channelSendDatagram(&io, record.data(), size), size);
    }
  }
  // Ends the batch: what it held leaves.
  void endBatch() {
    io.holding = false;
    ASSERT_EQ(channelSendHeldDatagrams(&io), 0);
  }

  // Waits (generously) for the next datagram; empty when none came.
  std::vector<char> receive(int timeoutMs = 20000) {
    pollfd p{receiver, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    std::vector<char> buf(65536);
    const ssize_t n = ::recv(receiver, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

  void expectReceived(const std::vector<int>& sizes, int firstIndex) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<char> got = receive();
      ASSERT_EQ(got.size(), static_cast<size_t>(sizes[i]));
      EXPECT_EQ(got, std::vector<char>(got.size(), static_cast<char>(firstIndex + static_cast<int>(i))));
    }
  }

  ChannelSocket io;
  int receiver = -1;
  int sent = 0;
};

TEST_F(DatagramBatch, HeldRecordsLeaveWhenTheBatchEndsAsSeparateDatagramsInOrder) {
  const struct {
    const char* why;
    std::vector<int> sizes;
  } cases[] = {
      {"one record", {1400}},
      {"equal sizes", {1400, 1400, 1400, 1400}},
      {"a shorter one ends a run", {1400, 1400, 900, 1400, 1400, 60}},
      {"a longer one starts a run", {60, 1400, 1400, 1500, 1500, 1500}},
      {"all different", {100, 200, 300, 400, 1500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int firstIndex = sent;
    send(c.sizes);
    // Everything is held while the batch is open: nothing has left yet (loopback delivers a sent
    // datagram at once).
    EXPECT_TRUE(receive(0).empty());
    EXPECT_EQ(io.batched, static_cast<int>(c.sizes.size()));
    endBatch();
    expectReceived(c.sizes, firstIndex);
    EXPECT_TRUE(receive(0).empty());
    EXPECT_EQ(io.batched, 0);
  }
  EXPECT_TRUE(io.segmentOffload);  // loopback cuts runs itself: that path was taken
}

TEST_F(DatagramBatch, AFullBatchLeavesWithoutWaitingForTheEnd) {
  send(std::vector<int>(ChannelSocket::kBatchMax + 1, 1400));
  // The held ones left when the next record found the batch full; that record is held.
  expectReceived(std::vector<int>(ChannelSocket::kBatchMax, 1400), 0);
  EXPECT_TRUE(receive(0).empty());
  EXPECT_EQ(io.batched, 1);
  endBatch();
  expectReceived({1400}, ChannelSocket::kBatchMax);
  send(std::vector<int>(4, 1400));
  endBatch();
  expectReceived(std::vector<int>(4, 1400), ChannelSocket::kBatchMax + 1);
}

TEST_F(DatagramBatch, ARecordWrittenOutsideTheBatchTakesTheHeldOnesAlongInOrder) {
  // The channel reader's own writes (acknowledgements of the session) do not wait for a batch.
  send({1400, 1400, 300});
  send({80}, false);
  expectReceived({1400, 1400, 300, 80}, 0);
  EXPECT_EQ(io.batched, 0);
  EXPECT_TRUE(receive(0).empty());
}

}  // namespace
