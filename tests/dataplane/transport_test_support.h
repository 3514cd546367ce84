// Helpers of the transport's unit tests: a capture of the engine's log lines, transport packets
// built the way the access point frames them, and a non-blocking look at the message queue.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <gtest/gtest.h>
#include <uv.h>

#include "base/log.h"
#include "control/mainmsg.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"
#include "dataplane/connection/packet_header.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"

namespace edge_test {

// Collects every message the engine logs while it lives.
class LogCapture : public log4cpp::AppenderSkeleton {
 public:
  LogCapture() : AppenderSkeleton("transport-test-capture") { logger->addAppender(*this); }
  ~LogCapture() override { logger->removeAppender(this); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }
  // Index of the first line equal to text, or -1.
  int indexOf(const std::string& text) {
    std::lock_guard lock(mutex_);
    auto it = std::find(lines_.begin(), lines_.end(), text);
    return it == lines_.end() ? -1 : static_cast<int>(it - lines_.begin());
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

  void close() override {}
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(event.message);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A packet as the access point sends it: the header's fields may be set apart from the payload to
// build damaged packets.
struct WirePacket {
  char type = TYPE_PAYLOAD;
  std::string payload;
  const char* token = "\x11\x22\x33\x44";
  uint32_t address = 0;       // host order
  int totalLength = -1;       // -1: payload size + 16
  int payloadLength = -1;     // -1: payload size

  std::string bytes() const {
    std::string b(16, '\0');
    b[0] = Transport::magic[0];
    b[1] = Transport::magic[1];
    const auto total = static_cast<uint16_t>(totalLength >= 0 ? totalLength : payload.size() + 16);
    std::memcpy(&b[2], &total, 2);
    const uint32_t be = htonl(address);
    std::memcpy(&b[4], &be, 4);
    std::memcpy(&b[8], token, 4);
    b[12] = static_cast<char>(type << 4);
    uint16_to_bytes(static_cast<uint16_t>(payloadLength >= 0 ? payloadLength : payload.size()), &b[14]);
    return b + payload;
  }
};

inline Transport::TransportBufferPtr bufferOf(const std::string& bytes) {
  char* data = new char[bytes.size() > 0 ? bytes.size() : 1];
  std::memcpy(data, bytes.data(), bytes.size());
  return std::make_shared<TransportBuffer>(true, data, static_cast<int>(bytes.size()));
}

// Polls a condition for up to 30 s; true once it holds.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct PostedMessage {
  uint32_t type;
  std::string payload;
};

// Everything posted to the message queue so far (no message thread runs in these programs): a
// marker is posted and messages are taken up to it, so the call never blocks.
inline std::vector<PostedMessage> takePostedMessages() {
  constexpr int kMarker = 987654;
  mainmsgSend(kMarker, 0, nullptr);
  std::vector<PostedMessage> out;
  for (;;) {
    Message_s* m = mainmsgTakeNext();
    const bool marker = m->type == static_cast<uint32_t>(kMarker);
    if (!marker) out.push_back({m->type, m->len > 0 ? std::string(m->cmd, static_cast<size_t>(m->len)) : ""});
    mainmsgDispatch(m, [](Message_s*) {});
    if (marker) return out;
  }
}

// Every packet waiting on a non-blocking packet socket (the test's end of a stand-in TUN device).
inline std::vector<std::string> packetsWaiting(int fd) {
  std::vector<std::string> out;
  std::vector<char> buf(1 << 17);  // room for a train of segments
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return out;
    out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
}

inline std::string intPayload(int value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// A connection set up on a loop of the test's own, with the test's thread as the loop thread, and
// without a channel (the caller sets `pop`): the work items end at once, leaving the queues
// inactive for the test to drive by hand.
class LoopConnection {
 public:
  LoopConnection() {
    transport_set_closed_handler(postTransportClosed);  // the close message, as the engine posts it
    uv_loop_init(&loop);
    started = init_transport_without_channel(&loop);
    workersEnded = waitFor([] { return !uv_recv_worker.active && !uv_send_worker.active && !uv_onread_worker.active; });
    // An ending worker empties its queue under the queue's lock after its flag went down: taking
    // each lock once orders that before the test's own use of the queues.
    uv_recv_worker.size();
    uv_send_worker.size();
    uv_onread_worker.size();
  }
  ~LoopConnection() {
    if (kestan_connection != nullptr) {
      const int device = fd_tun;
      fd_tun = -1;  // the device belongs to the test
      transport_error_close(CLOSE_USER_STOP);
      fd_tun = device;
    }
    transport_loop_closing();  // as every loop's owner does before the loop's last run
    // The close released the hand-over handle; the finished work items' callbacks remain.
    const bool quiet = waitFor([this] {
      uv_run(&loop, UV_RUN_NOWAIT);
      return uv_loop_alive(&loop) == 0;
    });
    EXPECT_TRUE(quiet) << "the connection left handles or work on its loop";
    if (quiet) {
      EXPECT_EQ(uv_loop_close(&loop), 0);
    }
    takePostedMessages();
  }
  LoopConnection(const LoopConnection&) = delete;
  LoopConnection& operator=(const LoopConnection&) = delete;

  // Runs the loop until the condition holds (closes handed over from other threads run here).
  bool runUntil(const std::function<bool()>& condition) {
    return waitFor([&] {
      uv_run(&loop, UV_RUN_NOWAIT);
      return condition();
    });
  }
  void runOnce() { uv_run(&loop, UV_RUN_NOWAIT); }

  uv_loop_t loop{};
  int started = 0;
  bool workersEnded = false;
};

}  // namespace edge_test
