// Records of an established datagram session written in a batch: held, then sent together when
// the batch ends, each as its own datagram, in order and unchanged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/channel/channel_io_callbacks.h"
#include "dataplane/channel/datagram_batch.h"
#include "transport_test_support.h"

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
    io.batch.holding = inBatch;
    for (int size : sizes) {
      const std::vector<char> record(static_cast<size_t>(size), static_cast<char>(sent++));
      ASSERT_EQ(channelSendDatagram(&io, record.data(), size), size);
    }
  }
  // Ends the batch as the channel does: what it held leaves, outside the session's lock.
  void endBatch() {
    io.batch.holding = false;
    io.sslMutex.lock();
    channelEndBatch(&io);
    ASSERT_TRUE(io.batch.held.empty());
    ASSERT_TRUE(io.batch.sending.empty());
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
    EXPECT_EQ(io.batch.held.count, static_cast<int>(c.sizes.size()));
    endBatch();
    expectReceived(c.sizes, firstIndex);
    EXPECT_TRUE(receive(0).empty());
    EXPECT_EQ(io.batch.held.count, 0);
  }
  EXPECT_TRUE(io.batch.segmentOffload);  // loopback cuts runs itself: that path was taken
}

TEST_F(DatagramBatch, AFullBatchLeavesWithoutWaitingForTheEnd) {
  send(std::vector<int>(HeldDatagrams::kBatchMax + 1, 1400));
  // The held ones left when the next record found the batch full; that record is held.
  expectReceived(std::vector<int>(HeldDatagrams::kBatchMax, 1400), 0);
  EXPECT_TRUE(receive(0).empty());
  EXPECT_EQ(io.batch.held.count, 1);
  endBatch();
  expectReceived({1400}, HeldDatagrams::kBatchMax);
  send(std::vector<int>(4, 1400));
  endBatch();
  expectReceived(std::vector<int>(4, 1400), HeldDatagrams::kBatchMax + 1);
}

TEST_F(DatagramBatch, ARecordWrittenOutsideTheBatchTakesTheHeldOnesAlongInOrder) {
  // The channel reader's own writes (acknowledgements of the session) do not wait for a batch.
  send({1400, 1400, 300});
  send({80}, false);
  expectReceived({1400, 1400, 300, 80}, 0);
  EXPECT_EQ(io.batch.held.count, 0);
  EXPECT_TRUE(receive(0).empty());
}

// ---- sends that fail ----

// A stand-in for the system call: the first `failures` calls fail with `failErrno` (only calls
// whose first message is segmented, when `segmentedOnly`), the rest go to the kernel.
int failures = 0;
int failErrno = 0;
bool segmentedOnly = false;
int callsSeen = 0;
int failingSend(int sock, mmsghdr* msgs, unsigned int n, int flags) {
  ++callsSeen;
  if (failures > 0 && (!segmentedOnly || msgs[0].msg_hdr.msg_iovlen > 1)) {
    --failures;
    errno = failErrno;
    return -1;
  }
  return ::sendmmsg(sock, msgs, n, flags);
}

class FailingSends : public DatagramBatch {
 protected:
  void SetUp() override {
    DatagramBatch::SetUp();
    channelSetDatagramSendCall(failingSend);
    callsSeen = 0;
  }
  void TearDown() override {
    channelSetDatagramSendCall(nullptr);
    failures = 0;
    DatagramBatch::TearDown();
  }
};

// A firewall's refusal, a lost route or full buffers: the path refuses datagrams for now. The
// datagrams of that send are lost, as any may be; segmentation stays on, and the socket's sends
// count as failing (records are then held back before encryption) until one succeeds.
TEST_F(FailingSends, TransientErrorsLoseTheirDatagramsButKeepSegmentation) {
  for (const int err : {EPERM, ENETUNREACH, EHOSTUNREACH, ENOBUFS}) {
    SCOPED_TRACE(std::strerror(err));
    edge_test::LogCapture log;
    failures = 1;
    failErrno = err;
    segmentedOnly = false;
    send({1400, 1400, 1400, 1400});
    endBatch();
    EXPECT_TRUE(receive(0).empty()) << "the refused run is lost";
    EXPECT_TRUE(io.batch.segmentOffload);
    EXPECT_TRUE(io.sendFailure.failing());
    EXPECT_EQ(log.count(std::string("DTLS channel: sending fails (") + std::strerror(err) +
                        "): records are dropped before encryption until a send succeeds"), 1);
    const int next = sent;
    send({1400, 1400, 1400});
    endBatch();
    expectReceived({1400, 1400, 1400}, next);
    EXPECT_FALSE(io.sendFailure.failing());
    EXPECT_EQ(log.count("DTLS channel: sending works again; 0 records were dropped before encryption meanwhile"), 1);
  }
}

// Only errors that say the path cannot segment turn segmentation off: once, with one log line, and
// the run goes again datagram by datagram, nothing lost.
TEST_F(FailingSends, ErrorsOfASegmentedSendThatMeanNoSegmentationTurnItOffOnce) {
  for (const int err : {EIO, EINVAL, EMSGSIZE}) {
    SCOPED_TRACE(std::strerror(err));
    edge_test::LogCapture log;
    io.batch.segmentOffload = true;
    failures = 1;
    failErrno = err;
    segmentedOnly = true;
    const int first = sent;
    send({1400, 1400, 1400, 1400});
    endBatch();
    expectReceived({1400, 1400, 1400, 1400}, first);
    EXPECT_FALSE(io.batch.segmentOffload);
    EXPECT_FALSE(io.sendFailure.failing());
    const std::string line =
        std::string("DTLS channel: the path cannot segment datagrams (") + std::strerror(err) + "): they leave one by one from now on";
    EXPECT_EQ(log.count(line), 1);
    send({1400, 1400});
    endBatch();
    expectReceived({1400, 1400}, first + 4);
    EXPECT_EQ(log.count(line), 1);
  }
}

// While sends fail, records are held back before encryption, all but one per retry interval; the
// first send that succeeds ends it.
TEST_F(DatagramBatch, RecordsAreHeldBackWhileSendsFailButForOneTryPerInterval) {
  EXPECT_FALSE(io.sendFailure.holdBackRecord(1000));  // sends work
  io.sendFailure.sendFailed(ENOBUFS, 1000);  // the next try 50 ms on
  EXPECT_TRUE(io.sendFailure.holdBackRecord(1000));
  EXPECT_TRUE(io.sendFailure.holdBackRecord(1049));
  EXPECT_FALSE(io.sendFailure.holdBackRecord(1050)) << "one record tries the path";
  EXPECT_TRUE(io.sendFailure.holdBackRecord(1051));
  EXPECT_TRUE(io.sendFailure.holdBackRecord(1099));
  EXPECT_FALSE(io.sendFailure.holdBackRecord(1100 + SendFailure::kSendRetryMs));
  EXPECT_EQ(io.sendFailure.recordsNotSent(), 4u);
  send({100});
  send({100}, false);  // succeeds
  EXPECT_FALSE(io.sendFailure.failing());
  EXPECT_FALSE(io.sendFailure.holdBackRecord(1101));
}

// A socket that fills: what the kernel takes of a batch leaves (a call may take part of it), the
// rest stays held and leaves once there is room: every record arrives once, in order.
TEST(DatagramBatchFullSocket, HeldRecordsArriveOnceEachInOrderAcrossFullSocketsAndPartialSends) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  ChannelSocket io;
  io.datagram = true;
  io.sock = pair[0];
  io.batch.segmentOffload = false;  // a local socket does not segment
  int next = 0;
  int expected = 0;
  int fullSeen = 0;
  std::vector<char> buf(4096);
  for (int round = 0; round < 40; ++round) {
    io.batch.holding = true;
    for (int k = 0; k < 7; ++k) {
      std::vector<char> record(static_cast<size_t>(100 + next % 50), static_cast<char>(next));
      const int rc = channelSendDatagram(&io, record.data(), static_cast<int>(record.size()));
      ASSERT_EQ(rc, static_cast<int>(record.size()));
      ++next;
    }
    io.batch.holding = false;
    for (int tries = 0; channelSendHeldDatagrams(&io) == WOLFSSL_CBIO_ERR_WANT_WRITE; ++tries) {
      ++fullSeen;
      ASSERT_LT(tries, 100);
      // Room for a few: the receiver takes three, checking them.
      for (int k = 0; k < 3; ++k) {
        const ssize_t n = ::recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        ASSERT_EQ(n, 100 + expected % 50);
        ASSERT_EQ(buf[0], static_cast<char>(expected)) << "a record lost, repeated or out of order";
        ++expected;
      }
    }
  }
  for (;;) {
    const ssize_t n = ::recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) break;
    ASSERT_EQ(n, 100 + expected % 50);
    ASSERT_EQ(buf[0], static_cast<char>(expected));
    ++expected;
  }
  EXPECT_EQ(expected, next);
  EXPECT_GT(fullSeen, 0) << "the socket never filled: the test did not test";
  EXPECT_EQ(io.batch.held.count, 0);
  io.sock = -1;
  ::close(pair[0]);
  ::close(pair[1]);
}

// The end of a batch sends with the session's lock released: a writer on another thread (the
// channel reader's acknowledgements, a heartbeat) may then send, while the batch still waits for a
// full socket. Batches larger than the slots and full sockets on both sides: every record of each
// writer arrives once and in that writer's order.
TEST(DatagramBatchConcurrentSends, EachWritersRecordsArriveOnceInOrderAcrossBatchEndsAndFullSockets) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 16384;
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ChannelSocket io;
  io.datagram = true;
  io.sock = pair[0];
  io.batch.segmentOffload = false;  // a local socket does not segment
  constexpr int kRounds = 60;
  constexpr int kBatch = HeldDatagrams::kBatchMax + 6;  // larger than the slots
  constexpr int kSingles = 3000;
  constexpr int kSize = 300;
  // Writes one record (writer, number) as the channel does: a full socket is waited for outside the
  // session's lock and the same record tried again.
  auto writeRecord = [&io](char writer, int number) {
    std::vector<char> record(kSize, writer);
    std::memcpy(record.data() + 1, &number, sizeof number);
    for (int tries = 0;; ++tries) {
      const int rc = channelSendDatagram(&io, record.data(), kSize);
      if (rc == kSize) return true;
      if (rc != WOLFSSL_CBIO_ERR_WANT_WRITE || tries > 10000) return false;
      io.sslMutex.unlock();
      (void)io.waitReady(true, 100);
      io.sslMutex.lock();
    }
  };
  std::vector<std::pair<char, int>> got;
  std::thread receiver([&got, &pair] {
    std::vector<char> buf(4096);
    while (got.size() < static_cast<size_t>(kRounds * kBatch + kSingles)) {
      pollfd p{pair[1], POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;  // a lost record: the count below tells
      const ssize_t n = ::recv(pair[1], buf.data(), buf.size(), 0);
      if (n != kSize) return;
      int number = 0;
      std::memcpy(&number, buf.data() + 1, sizeof number);
      got.emplace_back(buf[0], number);
    }
  });
  bool batchesOk = true;
  bool singlesOk = true;
  std::thread batcher([&] {
    for (int round = 0; round < kRounds; ++round) {
      io.sslMutex.lock();
      io.batch.holding = true;
      for (int k = 0; k < kBatch; ++k) batchesOk = writeRecord('b', round * kBatch + k) && batchesOk;
      io.batch.holding = false;
      channelEndBatch(&io);  // releases the session's lock
    }
  });
  std::thread single([&] {
    for (int i = 0; i < kSingles; ++i) {
      std::lock_guard lock(io.sslMutex);
      singlesOk = writeRecord('s', i) && singlesOk;
    }
  });
  batcher.join();
  single.join();
  receiver.join();
  EXPECT_TRUE(batchesOk);
  EXPECT_TRUE(singlesOk);
  std::vector<int> next(256, 0);
  for (const auto& [writer, number] : got) {
    ASSERT_EQ(number, next[static_cast<unsigned char>(writer)]++) << "writer " << writer << ": a record lost, repeated or out of order";
  }
  EXPECT_EQ(next['b'], kRounds * kBatch);
  EXPECT_EQ(next['s'], kSingles);
  EXPECT_TRUE(io.batch.held.empty());
  EXPECT_TRUE(io.batch.sending.empty());
  io.sock = -1;
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
