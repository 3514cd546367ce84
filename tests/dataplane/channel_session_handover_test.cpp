// A channel's stop waits for its workers only so long: a worker still inside the session after the
// wait (held here) keeps the session, which the last one to leave frees, instead of having it
// freed under it. A channel of the test's own with a real session but no peer shows the stop's part.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "dataplane/base/transport_task.h"
#include "dataplane/channel/channel_socket.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/secure_channel.h"
#include "dataplane/connection/work_queue.h"

namespace {

using namespace std::chrono_literals;

class StandaloneChannel : public SecureChannel {
 public:
  StandaloneChannel() : SecureChannel(false, 4096) {
    initLibrary();
    ctx = wolfSSL_CTX_new(wolfTLSv1_3_client_method());
    ssl = ctx != nullptr ? wolfSSL_new(ctx) : nullptr;
    io = std::make_unique<ChannelSocket>();
    is_handshake_success = true;
    start();
  }
  ChannelSocket* socket() const { return io.get(); }
  bool setUpAgain() { return freshSetUp("test"); }
};

// The stop, on a thread of its own: it must return while a worker is held inside.
std::future<void> stopOnAThread(SecureChannel& channel) {
  return std::async(std::launch::async, [&channel] { channel.stop(); });
}

// Bounds the test's waits for a stop that should return well within its workers' wait of 5 s.
constexpr auto kStopReturns = 120s;

TEST(ChannelSessionHandOver, AReaderTheStopStopsWaitingForFreesTheSessionAsItLeaves) {
  StandaloneChannel channel;
  ASSERT_NE(channel.ssl, nullptr);
  channel.readerRunning = true;  // the reader, held inside its read
  std::future<void> stopped = stopOnAThread(channel);
  const bool returned = stopped.wait_for(kStopReturns) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the stop waited for the reader without a bound";
  if (returned) {
    EXPECT_TRUE(channel.sessionLeftToWorkers());
    EXPECT_NE(channel.ssl, nullptr) << "the session was freed under the reader";
    EXPECT_NE(channel.socket(), nullptr);
    channel.waitForStop(0);  // the reader's own look at the stop, on the socket it still holds
    EXPECT_FALSE(channel.setUpAgain()) << "a new session would replace the one the reader holds";
  }
  channel.readerEnded();
  stopped.wait();
  EXPECT_FALSE(channel.sessionLeftToWorkers());
  EXPECT_EQ(channel.ssl, nullptr);
  EXPECT_EQ(channel.ctx, nullptr);
  EXPECT_EQ(channel.socket(), nullptr);
}

// The send worker, held inside a batch of writes on the session until the test lets it go.
StandaloneChannel* heldChannel = nullptr;
std::promise<void>* workerInside = nullptr;
std::shared_future<void> workerLetGo;

void writeBatchHeldOpen(Transport::WritePacket*) {
  heldChannel->beginWriteBatch();
  workerInside->set_value();
  workerLetGo.wait();
  heldChannel->endWriteBatch();  // its last touch of the session's socket
}

TEST(ChannelSessionHandOver, ASendWorkerTheStopStopsWaitingForFreesTheSessionAsItLeaves) {
  StandaloneChannel channel;
  ASSERT_NE(channel.ssl, nullptr);
  std::promise<void> inside;
  std::promise<void> letGo;
  heldChannel = &channel;
  workerInside = &inside;
  workerLetGo = letGo.get_future().share();
  // The queue workers run while a channel's started flag is up.
  DtlsClient::Instance()->isStarted = true;
  uv_send_worker.activate();
  std::thread worker([] { uv_sendTask_work(nullptr); });
  Transport::SendTaskPtr task = Transport::makeTask<Transport::WritePacket*>(nullptr, writeBatchHeldOpen);
  uv_send_worker.push(task);
  ASSERT_EQ(inside.get_future().wait_for(60s), std::future_status::ready);

  std::future<void> stopped = stopOnAThread(channel);
  const bool returned = stopped.wait_for(kStopReturns) == std::future_status::ready;
  EXPECT_TRUE(returned);
  if (returned) {
    EXPECT_TRUE(channel.sessionLeftToWorkers());
    EXPECT_NE(channel.ssl, nullptr) << "the session was freed under the send worker";
    EXPECT_NE(channel.socket(), nullptr);
  }
  letGo.set_value();
  stopped.wait();
  DtlsClient::Instance()->isStarted = false;
  worker.join();
  EXPECT_FALSE(channel.sessionLeftToWorkers());
  EXPECT_EQ(channel.ssl, nullptr);
  EXPECT_EQ(channel.socket(), nullptr);
  heldChannel = nullptr;
  workerInside = nullptr;
}

}  // namespace
