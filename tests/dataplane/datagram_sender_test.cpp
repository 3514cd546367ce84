// The sender thread of a datagram session: batches handed to it leave in the order they were
// written, a send outside a batch leaves after every batch that ended before it, and the stop
// reaches the thread and everyone waiting for it wherever they wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "dataplane/channel/channel_io_callbacks.h"
#include "dataplane/channel/datagram_batch.h"
#include "dataplane/channel/datagram_sender.h"

namespace {

constexpr auto kBound = std::chrono::seconds(20);  // generous: only a hang reaches it

// A record as the tests write it: writer, number, and (for a single) the last batch record that had
// been handed over when it was written.
struct Record {
  char writer;
  int number;
  int lastHanded;
};
constexpr int kRecordSize = 200;

// What the stand-in for sendmmsg took, datagram by datagram (a segmented message is cut as the
// kernel cuts it), in the order of the calls. Every 5th call fails with EAGAIN and every 7th takes
// only the first message: the full socket and the partial send of the real call.
struct Capture {
  std::mutex mutex;
  std::vector<Record> records;
  int calls = 0;
} capture;

int capturingSend(int, mmsghdr* msgs, unsigned int n, int) {
  std::lock_guard lock(capture.mutex);
  ++capture.calls;
  if (capture.calls % 5 == 0) {
    errno = EAGAIN;
    return -1;
  }
  const unsigned int taken = capture.calls % 7 == 0 ? 1 : n;
  for (unsigned int m = 0; m < taken; ++m) {
    for (size_t i = 0; i < msgs[m].msg_hdr.msg_iovlen; ++i) {
      const iovec& v = msgs[m].msg_hdr.msg_iov[i];
      Record r{};
      if (v.iov_len == kRecordSize) std::memcpy(&r, v.iov_base, sizeof r);
      capture.records.push_back(r);
    }
    msgs[m].msg_len = 0;
  }
  return static_cast<int>(taken);
}

// A datagram socket connected to a local port that nobody reads: the stand-in makes the calls.
int connectedSocket() {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len);
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  (void)::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(receiver);
  return sock;
}

// Writes one record as the channel does: a full socket is waited for outside the session's lock and
// the same record tried again. The session's lock is held.
bool writeRecord(ChannelSocket& io, const Record& r) {
  std::vector<char> record(kRecordSize, 0);
  std::memcpy(record.data(), &r, sizeof r);
  for (int tries = 0;; ++tries) {
    const int rc = channelSendDatagram(&io, record.data(), kRecordSize);
    if (rc == kRecordSize) return true;
    if (rc != WOLFSSL_CBIO_ERR_WANT_WRITE || tries > 10000) return false;
    io.sslMutex.unlock();
    (void)io.waitReady(true, 100);
    io.sslMutex.lock();
  }
}

// Batches (some larger than the slots, so that they are handed on before their end) race sends
// outside a batch (the channel reader's acknowledgements, a heartbeat), the sender meeting full
// sockets and partial sends: every record leaves once, each writer's in order, and every single
// after all the batch records handed over before it was written.
TEST(DatagramSender, RecordsLeaveInWriteOrderAndASingleAfterEveryBatchHandedBeforeIt) {
  const struct {
    const char* why;
    int batch;
  } cases[] = {
      {"batches within the slots", HeldDatagrams::kBatchMax / 2},
      {"batches beyond the slots", 2 * HeldDatagrams::kBatchMax + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(capture.mutex);
      capture.records.clear();
      capture.calls = 0;
    }
    channelSetDatagramSendCall(capturingSend);
    constexpr int kRounds = 80;
    constexpr int kSingles = 1500;
    std::atomic<int> lastHanded{-1};
    bool batchesOk = true;
    bool singlesOk = true;
    {
      ChannelSocket io;
      io.datagram = true;
      io.sock = connectedSocket();
      ASSERT_GE(io.sock, 0);
      ASSERT_TRUE(channelStartDatagramSender(&io));
      ASSERT_TRUE(channelHasDatagramSender(&io));
      std::thread batcher([&] {
        for (int round = 0; round < kRounds; ++round) {
          io.sslMutex.lock();
          io.batch.holding = true;
          for (int k = 0; k < c.batch; ++k) batchesOk = writeRecord(io, {'b', round * c.batch + k, 0}) && batchesOk;
          io.batch.holding = false;
          channelEndBatch(&io);  // releases the session's lock
          lastHanded = (round + 1) * c.batch - 1;
        }
      });
      std::thread single([&] {
        for (int i = 0; i < kSingles; ++i) {
          std::lock_guard lock(io.sslMutex);
          singlesOk = writeRecord(io, {'s', i, lastHanded.load()}) && singlesOk;
        }
      });
      batcher.join();
      single.join();
      // Everything handed leaves before anything written after it: a single now waits for it all.
      std::lock_guard lock(io.sslMutex);
      ASSERT_TRUE(writeRecord(io, {'s', kSingles, kRounds * c.batch - 1}));
    }  // the sender ends with its socket
    channelSetDatagramSendCall(nullptr);
    EXPECT_TRUE(batchesOk);
    EXPECT_TRUE(singlesOk);
    std::lock_guard lock(capture.mutex);
    int nextBatch = 0;
    int nextSingle = 0;
    for (const Record& r : capture.records) {
      if (r.writer == 'b') {
        ASSERT_EQ(r.number, nextBatch++) << "a batch record lost, repeated or out of order";
      } else {
        ASSERT_EQ(r.writer, 's');
        ASSERT_EQ(r.number, nextSingle++) << "a single lost, repeated or out of order";
        ASSERT_GT(nextBatch, r.lastHanded) << "single " << r.number << " left before batch records handed over before it";
      }
    }
    EXPECT_EQ(nextBatch, kRounds * c.batch);
    EXPECT_EQ(nextSingle, kSingles + 1);
    EXPECT_GT(capture.calls, 10) << "the sends were not made through the stand-in";
  }
}

// The stand-in that tells when the sender met a full socket.
std::mutex fullMutex;
std::condition_variable fullSeen;
int fullCalls = 0;
int fullNoticingSend(int sock, mmsghdr* msgs, unsigned int n, int flags) {
  const int rc = ::sendmmsg(sock, msgs, n, flags);
  if (rc < 0 && errno == EAGAIN) {
    const int err = errno;
    {
      std::lock_guard lock(fullMutex);
      ++fullCalls;
    }
    fullSeen.notify_all();
    errno = err;
  }
  return rc;
}

// Runs `work` on a thread and says whether it ended within the bound (then the thread is joined).
class BoundedThread {
 public:
  template <typename F>
  explicit BoundedThread(F work)
      : thread_([this, work] {
          work();
          std::lock_guard lock(mutex_);
          done_ = true;
          ended_.notify_all();
        }) {}
  ~BoundedThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool ended() {
    std::unique_lock lock(mutex_);
    const bool done = ended_.wait_for(lock, kBound, [this] { return done_; });
    if (done) thread_.join();
    return done;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// The stop reaches the sender wherever it waits (for a box, for room in a full socket) and everyone
// who waits for it (a batch end with a box still queued, a send outside a batch); the sender ends
// with its socket.
TEST(DatagramSender, TheStopReachesTheSenderAndThoseWaitingForItWhereverTheyWait) {
  for (const bool fullSocket : {false, true}) {
    SCOPED_TRACE(fullSocket ? "the sender waits for room, a box queued" : "the sender waits for a box");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    {
      std::lock_guard lock(fullMutex);
      fullCalls = 0;
    }
    channelSetDatagramSendCall(fullNoticingSend);
    auto io = std::make_unique<ChannelSocket>();
    io->datagram = true;
    io->sock = pair[0];
    io->batch.segmentOffload = false;  // a local socket does not segment
    ASSERT_TRUE(channelStartDatagramSender(io.get()));
    std::vector<char> record(kRecordSize, 'x');
    auto batch = [&io, &record] {
      io->sslMutex.lock();
      io->batch.holding = true;
      for (int k = 0; k < 8; ++k) (void)channelSendDatagram(io.get(), record.data(), kRecordSize);
      io->batch.holding = false;
      channelEndBatch(io.get());
    };
    std::unique_ptr<BoundedThread> thirdBatch;
    std::unique_ptr<BoundedThread> single;
    if (fullSocket) {
      // Nobody reads the other end: the first box fills the socket and the sender waits for room.
      batch();
      {
        std::unique_lock lock(fullMutex);
        ASSERT_TRUE(fullSeen.wait_for(lock, kBound, [] { return fullCalls > 0; }));
      }
      batch();  // queued behind it
      {
        std::lock_guard lock(io->batch.sender.handMutex);
        EXPECT_TRUE(io->batch.sender.queuedFull);
        EXPECT_TRUE(io->batch.sender.busy);
      }
      thirdBatch = std::make_unique<BoundedThread>(batch);  // waits for the queued box
      single = std::make_unique<BoundedThread>([&io, &record] {
        std::lock_guard lock(io->sslMutex);
        (void)channelSendDatagram(io.get(), record.data(), kRecordSize);  // waits for all handed
      });
    }
    io->requestStop();
    if (thirdBatch) {
      EXPECT_TRUE(thirdBatch->ended()) << "a batch end waiting for the sender";
    }
    if (single) {
      EXPECT_TRUE(single->ended()) << "a send waiting for the sender";
    }
    BoundedThread release([&io] { io.reset(); });  // joins the sender
    EXPECT_TRUE(release.ended()) << "the sender did not end";
    channelSetDatagramSendCall(nullptr);
    ::close(pair[1]);
  }
}

// The stand-in whose first call fails with an error of the unexpected kind (the sender thread ends
// by it); later calls send, counting the datagrams.
std::atomic<int> throwingCalls{0};
std::atomic<int> sentAfterThrow{0};
int throwingOnceSend(int, mmsghdr* msgs, unsigned int n, int) {
  if (throwingCalls++ == 0) throw std::runtime_error("planted send fault");
  for (unsigned int m = 0; m < n; ++m) {
    for (size_t i = 0; i < msgs[m].msg_hdr.msg_iovlen; ++i) ++sentAfterThrow;
    msgs[m].msg_len = 0;
  }
  return static_cast<int>(n);
}

// A session socket with its sender thread, a datagram per message: the stand-ins count them.
void startCountedSender(ChannelSocket& io) {
  io.datagram = true;
  io.sock = connectedSocket();
  io.batch.segmentOffload = false;
  ASSERT_TRUE(channelStartDatagramSender(&io));
}

// A batch of records written as the send worker writes one; `written` counts them as they go.
void writeBatch(ChannelSocket& io, int records, std::atomic<int>* written = nullptr) {
  const std::vector<char> record(kRecordSize, 'x');
  io.sslMutex.lock();
  io.batch.holding = true;
  for (int k = 0; k < records; ++k) {
    (void)channelSendDatagram(&io, record.data(), kRecordSize);
    if (written != nullptr) ++*written;
  }
  io.batch.holding = false;
  channelEndBatch(&io);
}

// A sender thread ended by an error leaves nobody waiting for it: later batches and sends of the
// session leave from the send worker, as without a sender.
TEST(DatagramSender, ASenderEndedByAnErrorLeavesTheSessionSendingItself) {
  throwingCalls = 0;
  sentAfterThrow = 0;
  channelSetDatagramSendCall(throwingOnceSend);
  {
    ChannelSocket io;
    ASSERT_NO_FATAL_FAILURE(startCountedSender(io));
    std::vector<char> record(kRecordSize, 'x');
    auto batch = [&io] { writeBatch(io, 8); };
    batch();  // handed to the sender, whose send call throws
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (channelHasDatagramSender(&io) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(channelHasDatagramSender(&io)) << "the ended sender still takes batches";
    BoundedThread later([&batch, &io, &record] {
      batch();
      std::lock_guard lock(io.sslMutex);
      (void)channelSendDatagram(&io, record.data(), kRecordSize);
    });
    ASSERT_TRUE(later.ended()) << "a batch or a send waited for the ended sender";
    EXPECT_EQ(sentAfterThrow.load(), 9) << "the later batch and send did not all leave";
  }
  channelSetDatagramSendCall(nullptr);
}

// The stand-in whose first call is held until the test lets it go and then fails with an error of
// the unexpected kind; later calls send, counting the datagrams.
std::mutex heldSendMutex;
std::condition_variable heldSendChanged;
bool heldSendEntered = false;
bool heldSendLetGo = false;
int heldThenThrowingSend(int, mmsghdr* msgs, unsigned int n, int) {
  {
    std::unique_lock lock(heldSendMutex);
    if (!heldSendEntered) {
      heldSendEntered = true;
      heldSendChanged.notify_all();
      heldSendChanged.wait_for(lock, kBound, [] { return heldSendLetGo; });
      throw std::runtime_error("planted send fault");
    }
  }
  for (unsigned int m = 0; m < n; ++m) {
    for (size_t i = 0; i < msgs[m].msg_hdr.msg_iovlen; ++i) ++sentAfterThrow;
    msgs[m].msg_len = 0;
  }
  return static_cast<int>(n);
}

// The sender thread ends by an error while it holds one box and a second batch waits queued behind
// it, and a third batch waits for that one, at its end or at a hand-over of its own (a batch beyond
// the slots): the third batch goes on, leaving from the session itself, and so does everything after
// it. (The boxes the thread held are lost with it.)
TEST(DatagramSender, ASenderEndedWithASecondBatchQueuedLeavesNoBatchWaitingOrUnsent) {
  const struct {
    const char* why;
    int records;  // of the third batch
  } cases[] = {
      {"the third batch waits at its end", 8},
      {"the third batch waits at a hand-over", HeldDatagrams::kBatchMax + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      std::lock_guard lock(heldSendMutex);
      heldSendEntered = heldSendLetGo = false;
    }
    sentAfterThrow = 0;
    channelSetDatagramSendCall(heldThenThrowingSend);
    {
      ChannelSocket io;
      ASSERT_NO_FATAL_FAILURE(startCountedSender(io));
      std::vector<char> record(kRecordSize, 'x');
      writeBatch(io, 8);  // the box the sender holds in its send call
      {
        std::unique_lock lock(heldSendMutex);
        ASSERT_TRUE(heldSendChanged.wait_for(lock, kBound, [] { return heldSendEntered; }));
      }
      writeBatch(io, 8);  // queued behind it
      {
        std::lock_guard hand(io.batch.sender.handMutex);
        ASSERT_TRUE(io.batch.sender.queuedFull);
      }
      std::atomic<int> written{0};
      BoundedThread third([&io, &c, &written] { writeBatch(io, c.records, &written); });
      // The third batch has written all it can before it waits for the queued box; none of it can
      // leave while the box waits. (At its end the batch waits with the session's lock released.)
      const int before = std::min(c.records, HeldDatagrams::kBatchMax);
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (written < before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(written.load(), before);
      if (c.records == before) {
        std::lock_guard lock(io.sslMutex);
        EXPECT_EQ(io.batch.held.count, before);
      }
      {
        std::lock_guard lock(heldSendMutex);
        heldSendLetGo = true;
        heldSendChanged.notify_all();
      }
      const bool ended = third.ended();
      EXPECT_TRUE(ended) << "the third batch waits for the ended sender";
      if (!ended) {
        // Let the hung batch go, so that the test itself ends.
        std::lock_guard hand(io.batch.sender.handMutex);
        io.batch.sender.queuedFull = false;
        io.batch.sender.runs = false;
        io.batch.sender.progress.notify_all();
      }
      EXPECT_FALSE(channelHasDatagramSender(&io));
      BoundedThread single([&io, &record] {
        std::lock_guard lock(io.sslMutex);
        (void)channelSendDatagram(&io, record.data(), kRecordSize);
      });
      EXPECT_TRUE(single.ended()) << "a send waits for the ended sender";
      EXPECT_EQ(sentAfterThrow.load(), c.records + 1) << "the third batch and the send did not all leave";
    }
    channelSetDatagramSendCall(nullptr);
  }
}

}  // namespace
