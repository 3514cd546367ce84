// Transport packets, byte buffers and the bounded work queues with their worker loop. A dropped
// packet must be freed exactly once: AddressSanitizer reports a leak or a double free.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/bounded_queue.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/base/transport_buffer.h"
#include "dataplane/base/transport_task.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/connection_record.h"
#include "dataplane/connection/packet_header.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"
#include "transport_test_support.h"

namespace {

using Transport::kQueueLimit;

std::string headerOf(const Transport::WritePacket* p) { return std::string(p->pt, 16); }

TEST(TransportPacket, HeaderOfA32BytePayloadOverwritesWhateverWasInFront) {
  // The token is the one the connection was set up with, whatever `pop` holds meanwhile.
  std::memcpy(pop.transportToken, "\x01\x02\x03\x04", 4);
  Transport::KestanConnection connection{};
  std::memcpy(connection.transport_token, "\xa1\xb2\xc3\xd4", 4);
  const unsigned char clientIp[4] = {10, 8, 0, 2};
  std::memcpy(connection.client_ip, clientIp, 4);

  Transport::WritePacket* p = Transport::init_write_packet();
  std::memset(p->pt, 0xee, 16);  // stale bytes where the header goes
  for (int k = 0; k < 32; ++k) p->pt[16 + k] = static_cast<char>(k);
  p->type = TYPE_HEARTBEAT_ECHO;
  p->pt_length = 32;
  p->pKestan_connection = &connection;
  Transport::packet(p);

  EXPECT_EQ(p->payload, p->pt);
  EXPECT_EQ(p->payload_length, 48);
  EXPECT_EQ(headerOf(p), std::string("Jq\x30\x00" "\x0a\x08\x00\x02" "\xa1\xb2\xc3\xd4" "\x40\x00\x00\x20", 16));
  for (int k = 0; k < 32; ++k) ASSERT_EQ(p->pt[16 + k], static_cast<char>(k)) << "payload byte " << k;
  Transport::destroy_write_packet(p);
}

TEST(TransportPacket, TypeNibbleAndLengthsForEachType) {
  struct Case {
    char type;
    int16_t ptLength;
    const char* byte12to15;
    const char* byte2and3;
  };
  const Case cases[] = {
      {TYPE_HEARTBEAT, 0, "\x00\x00\x00\x00", "\x10\x00"},
      {TYPE_PAYLOAD, 1484, "\x20\x00\x05\xcc", "\xdc\x05"},  // the largest payload: 1500 bytes in all
      {TYPE_DISCONNECT, 256, "\x30\x00\x01\x00", "\x10\x01"},
      {TYPE_HEARTBEAT_ECHO_REPLY, 1, "\x50\x00\x00\x01", "\x11\x00"},
  };
  Transport::KestanConnection connection{};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Transport::WritePacket* p = Transport::init_write_packet();
    p->type = c.type;
    p->pt_length = c.ptLength;
    p->pKestan_connection = &connection;
    Transport::packet(p);
    EXPECT_EQ(std::string(p->pt + 12, 4), std::string(c.byte12to15, 4));
    EXPECT_EQ(std::string(p->pt + 2, 2), std::string(c.byte2and3, 2));
    EXPECT_EQ(p->payload_length, c.ptLength + 16);
    Transport::destroy_write_packet(p);
  }
}

TEST(TransportBufferOwnership, OnlyAnOwningBufferFreesItsArray) {
  char* borrowed = new char[8];
  std::memcpy(borrowed, "borrowed", 8);
  { TransportBuffer view(false, borrowed, 8); }
  // Still ours: reading and freeing it is sound only if the buffer left it alone.
  EXPECT_EQ(std::string(borrowed, 8), "borrowed");
  delete[] borrowed;

  { TransportBuffer owner(true, new char[16], 16); }  // freed by the buffer, else a leak
}

TEST(TransportBufferOwnership, KeyMaterialIsWipedWhenTheLastHolderLetsGo) {
  char key[] = "-----BEGIN PRIVATE KEY-----secret";
  char cert[] = "-----BEGIN CERTIFICATE-----public";
  const std::string certText = cert;
  {
    std::vector<Transport::TransportBufferPtr> pair{
        std::make_shared<TransportBuffer>(false, key, static_cast<int>(std::strlen(key))),
        std::make_shared<TransportBuffer>(false, cert, static_cast<int>(std::strlen(cert)))};
    DtlsClient::setCertArray(pair);
    TlsClient::setCertArray(pair);
    EXPECT_TRUE(pair[0]->secret());
    EXPECT_FALSE(pair[1]->secret());
  }
  EXPECT_EQ(key[0], '-') << "the channels still hold the pair";
  std::vector<Transport::TransportBufferPtr> none;
  DtlsClient::setCertArray(none);
  TlsClient::setCertArray(none);
  for (size_t k = 0; k < sizeof key - 1; ++k) ASSERT_EQ(key[k], '\0') << "key byte " << k;
  EXPECT_EQ(std::string(cert), certText) << "a certificate is no secret";
}

// Fills a queue with copies of one harmless task (no packet) up to n entries.
template <typename T>
void fill(Transport::QueueWorker<T>& queue, const T& filler, size_t n) {
  while (queue.q.size() < n) queue.q.push(filler);
}

class WorkQueue : public testing::Test {
 protected:
  void TearDown() override {
    uv_send_worker.unactive();
    uv_recv_worker.unactive();
    uv_onread_worker.unactive();
  }
  static void ignoreBuffer(Transport::TransportBufferPtr) {}
  static void sendNothing(Transport::WritePacket* p) { Transport::destroy_write_packet(p); }

  Transport::OnreadTaskPtr bufferTask(std::weak_ptr<TransportBuffer>& watch) {
    auto buf = edge_test::bufferOf("one datagram");
    watch = buf;
    return std::make_shared<Transport::OnreadTask>(buf, ignoreBuffer);
  }
  Transport::SendTaskPtr sendTask(int16_t tag) {
    Transport::WritePacket* p = Transport::init_write_packet();
    p->pt_length = tag;
    return std::make_shared<Transport::SendTask>(p, sendNothing);
  }
};

TEST_F(WorkQueue, SinglePushIsRefusedAtTheBoundAndOnAnInactiveQueueAndThePacketIsFreed) {
  struct Case {
    const char* name;
    bool active;
    size_t before;
    size_t after;
  };
  const Case cases[] = {
      {"room for one more", true, kQueueLimit - 1, kQueueLimit},
      {"full", true, kQueueLimit, kQueueLimit},
      {"no worker runs", false, 0, 0},
  };
  auto filler = std::make_shared<Transport::OnreadTask>(nullptr, ignoreBuffer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uv_onread_worker.unactive();
    uv_onread_worker.active = c.active;
    fill(uv_onread_worker, filler, c.before);
    std::weak_ptr<TransportBuffer> watch;
    {
      auto task = bufferTask(watch);
      uv_onread_worker.push(task);
    }
    EXPECT_EQ(uv_onread_worker.size(), c.after);
    EXPECT_EQ(watch.expired(), c.after == c.before) << "a refused task releases its buffer at once";
  }
}

// A worker takes everything queued up to its batch's size under one lock, in order; the rest waits
// for its next take.
TEST_F(WorkQueue, AWorkerTakesABatchOfAtMostItsSizeInOrder) {
  uv_send_worker.activate();
  for (int16_t tag = 1; tag <= 100; ++tag) {
    auto task = sendTask(tag);
    uv_send_worker.push(task);
  }
  std::vector<Transport::SendTaskPtr> taken;
  ASSERT_TRUE(uv_send_worker.takeBatch(taken, kWorkerBatch));
  ASSERT_EQ(taken.size(), kWorkerBatch);
  EXPECT_EQ(uv_send_worker.size(), 100 - kWorkerBatch);
  ASSERT_TRUE(uv_send_worker.takeBatch(taken, kWorkerBatch));
  ASSERT_EQ(taken.size(), 100u);
  for (size_t k = 0; k < taken.size(); ++k) EXPECT_EQ(taken[k]->args->pt_length, static_cast<int16_t>(k + 1));
  for (auto& task : taken) task->work();
}

TEST_F(WorkQueue, BatchPushStopsAtTheBoundOfASinglePush) {
  struct Case {
    size_t before;
    size_t added;
  };
  const Case cases[] = {{0, 3}, {kQueueLimit - 2, 2}, {kQueueLimit - 1, 1}, {kQueueLimit, 0}};
  auto filler = std::make_shared<Transport::SendTask>(nullptr, sendNothing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    uv_send_worker.unactive();
    uv_send_worker.active = true;
    fill(uv_send_worker, filler, c.before);
    std::vector<Transport::SendTaskPtr> batch = {sendTask(1), sendTask(2), sendTask(3)};
    submitSendTasks(batch);
    ASSERT_EQ(uv_send_worker.size(), c.before + c.added);
    if (c.added > 0) {
      EXPECT_EQ(uv_send_worker.q.back()->args->pt_length, static_cast<int16_t>(c.added));
    }
    // What was not queued goes with the batch (leak check).
  }
}

TEST_F(WorkQueue, BatchSkipsNullEntriesAndKeepsItsOrder) {
  uv_send_worker.active = true;
  std::vector<Transport::SendTaskPtr> batch = {nullptr, sendTask(1), nullptr, nullptr, sendTask(2), sendTask(3), nullptr};
  submitSendTasks(batch);
  ASSERT_EQ(uv_send_worker.size(), 3u);
  for (int16_t tag = 1; tag <= 3; ++tag) {
    EXPECT_EQ(uv_send_worker.q.front()->args->pt_length, tag);
    uv_send_worker.q.pop();
  }
}

// What the channel reader does with a read: small records alone run on the reader while the read
// worker has nothing in hand (in order, nothing queued); anything else is queued behind what the
// worker has, in order.
struct ReadsSeen {
  static inline std::vector<std::string> records;
  static inline std::vector<std::thread::id> threads;
  static void onread(Transport::TransportBufferPtr buf) {
    records.emplace_back(buf->data, static_cast<size_t>(buf->len));
    threads.push_back(std::this_thread::get_id());
  }
  static int running() { return 1; }
  static int stopped() { return 0; }
};

TEST_F(WorkQueue, ChannelReadsOfSmallRecordsRunOnTheReaderOnlyWhileTheReadWorkerHasNothingInHand) {
  const std::string small = "ack";
  const std::string largest(kSmallChannelRead, 's');
  const std::string large(kSmallChannelRead + 1, 'L');
  enum class Worker { Idle, Queued, BatchInHand, NotRunning };
  struct Case {
    const char* name;
    Worker worker;
    std::vector<std::string> read;
    bool runHere;
  };
  const Case cases[] = {
      {"small records, idle worker", Worker::Idle, {small, largest, small}, true},
      {"one record too large", Worker::Idle, {small, large, small}, false},
      {"the worker has tasks queued", Worker::Queued, {small, small}, false},
      {"the worker runs a batch it took", Worker::BatchInHand, {small}, false},
      {"no worker runs: dropped as a push is", Worker::NotRunning, {small}, false},
  };
  auto filler = std::make_shared<Transport::OnreadTask>(nullptr, ignoreBuffer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uv_onread_worker.unactive();
    if (c.worker != Worker::NotRunning) uv_onread_worker.activate();
    std::vector<Transport::OnreadTaskPtr> taken;
    if (c.worker == Worker::Queued) fill(uv_onread_worker, filler, 2);
    if (c.worker == Worker::BatchInHand) {
      fill(uv_onread_worker, filler, 1);
      ASSERT_TRUE(uv_onread_worker.takeBatch(taken, kWorkerBatch));
    }
    const size_t before = uv_onread_worker.size();
    ReadsSeen::records.clear();
    ReadsSeen::threads.clear();
    std::vector<Transport::TransportBufferPtr> read;
    for (const std::string& r : c.read) read.push_back(edge_test::bufferOf(r));
    handOverChannelReads(read, ReadsSeen::onread, ReadsSeen::running);
    EXPECT_TRUE(read.empty()) << "the records are taken";
    if (c.runHere) {
      EXPECT_EQ(ReadsSeen::records, c.read);
      for (const std::thread::id& t : ReadsSeen::threads) EXPECT_EQ(t, std::this_thread::get_id());
      EXPECT_EQ(uv_onread_worker.size(), before);
      continue;
    }
    EXPECT_TRUE(ReadsSeen::records.empty()) << "nothing runs before what the worker has";
    if (c.worker == Worker::NotRunning) {
      EXPECT_EQ(uv_onread_worker.size(), 0u);
      continue;
    }
    ASSERT_EQ(uv_onread_worker.size(), before + c.read.size());
    for (size_t k = 0; k < before; ++k) uv_onread_worker.q.pop();
    for (const std::string& r : c.read) {
      uv_onread_worker.q.front()->work();
      uv_onread_worker.q.pop();
      EXPECT_EQ(ReadsSeen::records.back(), r);
    }
  }

  // A stop reaches the next record of a read run on the reader: the rest go with their buffers.
  uv_onread_worker.unactive();
  uv_onread_worker.activate();
  ReadsSeen::records.clear();
  std::vector<Transport::TransportBufferPtr> read{edge_test::bufferOf(small)};
  std::weak_ptr<TransportBuffer> watch = read.front();
  handOverChannelReads(read, ReadsSeen::onread, ReadsSeen::stopped);
  EXPECT_TRUE(ReadsSeen::records.empty());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(uv_onread_worker.size(), 0u);
}

// A worker is idle only between batches: from its take of a batch until it asks for the next one,
// whatever it runs comes before a read run on the reader.
TEST_F(WorkQueue, AWorkerIsIdleOnlyOnceItHasRunItsBatchAndAsksForMore) {
  Transport::QueueWorker<Transport::SendTaskPtr> queue{DropPlace::SendQueue};
  queue.activate();
  EXPECT_TRUE(queue.idle());
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> running{false};
  std::thread worker([&] {
    std::vector<Transport::SendTaskPtr> batch;
    while (queue.takeBatch(batch, kWorkerBatch)) {
      running = true;
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; }));
      batch.clear();
    }
    queue.unactive();
  });
  auto task = sendTask(1);
  queue.push(task);
  ASSERT_TRUE(edge_test::waitFor([&] { return running.load(); }));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.idle()) << "its batch still runs";
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(edge_test::waitFor([&] { return queue.idle(); })) << "it waits for more";
  EXPECT_TRUE(queue.awaken());
  worker.join();
  EXPECT_FALSE(queue.idle()) << "no worker runs";
}

TEST_F(WorkQueue, AwakenWaitsForTheWorkerWithABound) {
  // A worker waiting for tasks ends when awakened, and awaken returns once it has.
  Transport::QueueWorker<Transport::SendTaskPtr> queue{DropPlace::SendQueue};
  queue.activate();
  std::thread worker([&queue] {
    Transport::SendTaskPtr task;
    while (queue.take(task)) task->work();
    queue.unactive();
  });
  EXPECT_TRUE(queue.awaken());
  worker.join();
  EXPECT_FALSE(queue.active);

  // An open queue whose worker never runs: awaken gives up after its bound instead of hanging.
  queue.activate();
  EXPECT_FALSE(queue.awaken(50));
  EXPECT_TRUE(queue.active);
  // The next activation starts over: a worker then waits for tasks again.
  queue.unactive();
  queue.activate();
  std::atomic<bool> took{false};
  std::thread next([&] {
    Transport::SendTaskPtr task;
    took = queue.take(task);
  });
  auto task = sendTask(7);
  queue.push(task);
  next.join();
  EXPECT_TRUE(took);
  queue.unactive();
}

TEST_F(WorkQueue, UnactiveEmptiesTheQueueAndFreesItsPacketsAndAwakenThenReturns) {
  uv_onread_worker.active = true;
  std::vector<std::weak_ptr<TransportBuffer>> watches(3);
  for (auto& watch : watches) {
    auto task = bufferTask(watch);
    uv_onread_worker.push(task);
  }
  uv_send_worker.active = true;
  for (int16_t tag = 0; tag < 3; ++tag) {
    auto task = sendTask(tag);
    uv_send_worker.push(task);
  }
  ASSERT_EQ(uv_onread_worker.size(), 3u);

  uv_onread_worker.unactive();
  uv_send_worker.unactive();
  EXPECT_FALSE(uv_onread_worker.active);
  EXPECT_EQ(uv_onread_worker.size(), 0u);
  EXPECT_EQ(uv_send_worker.size(), 0u);
  for (auto& watch : watches) EXPECT_TRUE(watch.expired());
  uv_onread_worker.awaken();  // no worker to wait for: returns at once
}

// The worker loop, run on a thread of the test's while the DTLS channel counts as started.
class WorkerLoop : public testing::Test {
 protected:
  void SetUp() override { DtlsClient::Instance()->isStarted = true; }
  void TearDown() override {
    DtlsClient::Instance()->isStarted = false;
    uv_recv_worker.unactive();
  }

  static std::mutex mutex;
  static std::condition_variable changed;
  static std::vector<ssize_t> ran;
  static bool blockerRunning;
  static bool blockerReleased;

  static void record(Transport::ReadPacket* p) {
    {
      std::lock_guard lock(mutex);
      ran.push_back(p->nread);
    }
    Transport::destroy_read_packet(p);
  }
  static void block(Transport::ReadPacket* p) {
    std::unique_lock lock(mutex);
    blockerRunning = true;
    changed.notify_all();
    changed.wait(lock, [] { return blockerReleased; });
    lock.unlock();
    Transport::destroy_read_packet(p);
  }
  static void push(int id, void (*func)(Transport::ReadPacket*) = record) {
    auto task = std::make_shared<Transport::RecvTask>(Transport::init_read_packet(nullptr, id), func);
    uv_recv_worker.push(task);
  }
  size_t ranCount() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
};
std::mutex WorkerLoop::mutex;
std::condition_variable WorkerLoop::changed;
std::vector<ssize_t> WorkerLoop::ran;
bool WorkerLoop::blockerRunning = false;
bool WorkerLoop::blockerReleased = false;

TEST_F(WorkerLoop, DrainsInOrderAndOnStopDropsWhatIsLeft) {
  edge_test::LogCapture log;
  uv_recv_worker.active = true;
  std::thread worker([] { uv_recvTask_work(nullptr); });

  for (int id = 1; id <= 200; ++id) push(id);
  ASSERT_TRUE(edge_test::waitFor([this] { return ranCount() == 200; }));
  // An empty queue puts the worker to sleep; a push wakes it.
  push(201);
  ASSERT_TRUE(edge_test::waitFor([this] { return ranCount() == 201; }));
  {
    std::lock_guard lock(mutex);
    for (size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k], static_cast<ssize_t>(k + 1));
  }

  // Three tasks wait behind a running one when the channel stops: they never run.
  push(0, block);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [] { return blockerRunning; }));
  }
  for (int id = 300; id < 303; ++id) push(id);
  DtlsClient::Instance()->isStarted = false;
  {
    std::lock_guard lock(mutex);
    blockerReleased = true;
  }
  changed.notify_all();
  uv_recv_worker.awaken();  // returns once the worker has ended
  worker.join();

  EXPECT_EQ(ranCount(), 201u);
  EXPECT_EQ(uv_recv_worker.size(), 0u);
  EXPECT_FALSE(uv_recv_worker.active);
  EXPECT_EQ(log.count("uv_recvTask_work stop size: 3 \n"), 1);
}

// The channel stops while the worker runs a batch: the batch's remaining tasks never run (their
// packets go back), whatever the batch's size.
TEST_F(WorkerLoop, AStopInTheMiddleOfABatchEndsItBeforeItsNextTask) {
  edge_test::LogCapture log;
  {
    std::lock_guard lock(mutex);
    ran.clear();
  }
  const uint32_t poolBefore = Transport::readPacketPool().blocks().available();
  uv_recv_worker.active = true;
  // Queued before the worker starts: it takes the five as one batch, the second stops the channel.
  push(1);
  push(2, [](Transport::ReadPacket* p) {
    record(p);
    DtlsClient::Instance()->isStarted = false;
  });
  for (int id = 3; id <= 5; ++id) push(id);
  std::thread worker([] { uv_recvTask_work(nullptr); });
  ASSERT_TRUE(edge_test::waitFor([this] { return ranCount() >= 2; }));
  uv_recv_worker.awaken();
  worker.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<ssize_t>{1, 2}));
  }
  EXPECT_EQ(Transport::readPacketPool().blocks().available(), poolBefore) << "the packets left unrun went back";
}

TEST_F(WorkerLoop, EachWorkerEndsWithItsStopLine) {
  struct Case {
    void (*work)(uv_work_t*);
    std::atomic<bool>* active;
    void (*awaken)();
    const char* stopLine;
  };
  const Case cases[] = {
      {uv_recvTask_work, &uv_recv_worker.active, [] { uv_recv_worker.awaken(); }, "uv_recvTask_work stop size: 0 \n"},
      {uv_sendTask_work, &uv_send_worker.active, [] { uv_send_worker.awaken(); }, "uv_sendTask_work stop size : 0\n"},
      {uv_onreadTask_work, &uv_onread_worker.active, [] { uv_onread_worker.awaken(); },
       "uv_onreadTask_work stop size : 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopLine);
    edge_test::LogCapture log;
    DtlsClient::Instance()->isStarted = true;
    *c.active = true;
    std::thread worker([&c] { c.work(nullptr); });
    DtlsClient::Instance()->isStarted = false;
    c.awaken();
    worker.join();
    EXPECT_FALSE(*c.active);
    EXPECT_EQ(log.count(c.stopLine), 1);
  }
}

}  // namespace
