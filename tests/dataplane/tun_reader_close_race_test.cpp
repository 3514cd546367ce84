// The TUN reader against its connection's close, at the moments where they meet: a reader whose pool
// thread starts only after the close, and one that ends just after the close stopped waiting for it.
// The test holds each thread at that point (the engine's hold points), so the meeting happens on
// every run.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "dataplane/base/hold_points.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/connection/transport.h"
#include "dataplane/tun/tun_device.h"
#include "transport_test_support.h"

namespace {

using namespace std::chrono_literals;

// Only a failing test waits this long: a held thread then goes on by itself.
constexpr auto kHoldBound = 30s;

// Which threads wait at which hold points, and what a thread does there. One instance at a time.
class Interleaving {
 public:
  Interleaving() {
    {
      std::lock_guard lock(mutex_);
      reached_.clear();
    }
    set_hold_hook(&Interleaving::arrive);
  }
  ~Interleaving() {
    set_hold_hook(nullptr);
    std::lock_guard lock(mutex_);
    held_.clear();
    actions_.clear();
    changed_.notify_all();
  }
  Interleaving(const Interleaving&) = delete;
  Interleaving& operator=(const Interleaving&) = delete;

  // Whoever reaches the point waits there until letGo.
  void hold(HoldPoint point) {
    std::lock_guard lock(mutex_);
    held_.insert(point);
  }
  void letGo(HoldPoint point) {
    std::lock_guard lock(mutex_);
    held_.erase(point);
    changed_.notify_all();
  }
  // The first to reach the point runs this there (before any hold).
  void at(HoldPoint point, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[point] = std::move(action);
  }
  // Whether a thread has reached the point (waits for one, within the bound).
  bool reached(HoldPoint point, std::chrono::milliseconds bound = kHoldBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [point] { return reached_.count(point) > 0; });
  }

 private:
  static void arrive(HoldPoint point) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      reached_.insert(point);
      changed_.notify_all();
      if (auto it = actions_.find(point); it != actions_.end()) {
        action = std::move(it->second);
        actions_.erase(it);
      }
    }
    if (action) action();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kHoldBound, [point] { return held_.count(point) == 0; });
  }

  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline std::set<HoldPoint> held_;
  static inline std::set<HoldPoint> reached_;
  static inline std::map<HoldPoint, std::function<void()>> actions_;
};

// A connection without a channel (its queue workers end at once) whose TUN reader is held before
// its first read; the device is one end of a packet socket pair, the test keeping the other.
class ReaderMeetsClose : public testing::Test {
 protected:
  void SetUp() override {
    pop.transportProtocol = "none";
    pop.clientIp = "10.8.0.2";
    pop.serverIp = "10.8.0.1";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    fd_tun = pair[0];  // the connection's own: closed by the close, or by the reader it is left to
    peer_ = pair[1];
    uv_loop_init(&loop_);
    interleaving_.hold(HoldPoint::TunReaderStarting);
    ASSERT_EQ(init_transport_without_channel(&loop_), 1);
    ASSERT_TRUE(interleaving_.reached(HoldPoint::TunReaderStarting));
  }
  void TearDown() override {
    DtlsClient::Instance()->isStarted = false;
    interleaving_.letGo(HoldPoint::TunReaderStarting);
    if (kestan_connection != nullptr) transport_error_close(CLOSE_USER_STOP);
    EXPECT_TRUE(deviceClosed(10s)) << "the device was never closed";
    EXPECT_TRUE(edge_test::waitFor([this] {
      uv_run(&loop_, UV_RUN_NOWAIT);
      return uv_loop_alive(&loop_) == 0;
    }));
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    edge_test::takePostedMessages();
    ::close(peer_);
  }
  // Whether the device has been closed (its peer sees the hang-up), waiting up to the bound.
  bool deviceClosed(std::chrono::milliseconds bound) const {
    return edge_test::waitFor([this] {
      pollfd p{peer_, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    }, bound);
  }

  Interleaving interleaving_;
  uv_loop_t loop_{};
  int peer_ = -1;
};

// The close stops waiting for a reader that has not started; the reader's thread starts only
// while the next connection's channel runs. Its stop mark, taken when it was queued, sends it away
// before its first read, and it closes the device it was left as it goes.
TEST_F(ReaderMeetsClose, AReaderStartedOnlyAfterItsConnectionsCloseLeavesAtOnce) {
  {
    edge_test::LogCapture log;
    transport_error_close(CLOSE_USER_STOP);
    EXPECT_EQ(log.count("TUN reader still at work: it closes the device and frees the connection's record as it leaves"), 1);
  }
  EXPECT_FALSE(deviceClosed(0ms)) << "the device was closed under the reader it was left to";
  DtlsClient::Instance()->isStarted = true;  // the next connection's channel
  interleaving_.letGo(HoldPoint::TunReaderStarting);
  EXPECT_TRUE(deviceClosed(10s)) << "the reader runs on after its connection's close";
}

// The close's wait for the reader runs out; the reader ends just then, before the close looks at it
// again: the close finds it gone and closes the device and frees the record itself, instead of
// leaving them to a reader that is no more.
TEST_F(ReaderMeetsClose, ADeviceAndRecordAreNotLeftToAReaderThatHasJustEnded) {
  interleaving_.at(HoldPoint::CloseLeavingToReader, [this] {
    interleaving_.letGo(HoldPoint::TunReaderStarting);
    EXPECT_TRUE(interleaving_.reached(HoldPoint::TunReaderLeft));
  });
  edge_test::LogCapture log;
  transport_error_close(CLOSE_USER_STOP);
  EXPECT_TRUE(interleaving_.reached(HoldPoint::CloseLeavingToReader, 0ms)) << "the close did not stop waiting";
  EXPECT_TRUE(deviceClosed(0ms)) << "the device was left to a reader that had ended";
  EXPECT_EQ(log.count("TUN reader still at work: it closes the device and frees the connection's record as it leaves"), 0);
}

}  // namespace
