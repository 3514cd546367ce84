// The transport's receive path: datagrams as the DTLS channel hands them over, or reads of the TLS
// stream with its reassembly, into the packet checks, the dispatch and the close they can cause, and
// in each delivery mode of the datagrams: plain, FEC groups, the KCP stream, KCP over FEC.
//
// Input: one mode byte, then chunks, each a 16-bit little-endian length and that many bytes: one
// datagram, or one read of the stream. Mode byte: bit 0 set for stream reads; bits 1-2 the delivery
// mode of datagrams (0 plain, 1 FEC, 2 KCP, 3 KCP over FEC). Stream reads are always plain, as the
// "tcp" transport carries no redundancy. The connection runs on a loop of this program's own with
// no channel (as in the receive-path unit tests); a socket pair stands in for the TUN device. A close
// ends the connection; the next input sets up a new one, as does an input of another delivery mode
// than the running connection's. Every input of FEC or KCP starts from fresh groups and a fresh KCP
// stream, so that a crash does not hang on earlier inputs. The reads run on a thread of their own,
// as the channel reader's are, so a close they ask for is handed to the loop, which runs it with the
// device set aside (the close would otherwise shut it and wait a second for the system to let go of
// it).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <log4cpp/Category.hh>
#include <uv.h>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/fec.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"

namespace {

uv_loop_t connectionLoop;
int device[2] = {-1, -1};

void drainDevice() {
  char buffer[4096];
  while (::recv(device[1], buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
  }
}

// The delivery modes by the mode byte's bits 1-2.
constexpr unsigned char kDeliveryModes[] = {RED_NONE, RED_FEC, RED_KCP, RED_KCP_FEC};

// Runs what a close left on the loop (the KCP clock's handle).
void afterClose() { uv_run(&connectionLoop, UV_RUN_NOWAIT); }

bool connect(unsigned char mode) {
  if (fd_tun < 0) fd_tun = ::dup(device[0]);
  pop.redundancyType = static_cast<char>(mode);
  // Without a channel (a set-up with one refuses anything but a working protocol and closes, device
  // and all, when the channel fails): the work items end at once.
  if (init_transport_without_channel(&connectionLoop) != 1) return false;
  while (uv_recv_worker.active || uv_send_worker.active || uv_onread_worker.active) uv_sleep(1);
  uv_run(&connectionLoop, UV_RUN_NOWAIT);
  uv_recv_worker.active = true;  // the stream's packets go through the receive queue, run here
  // The channel set-up would do this for "udp": KCP control block and clock, FEC group tables.
  // The send queue stays closed, so what KCP and FEC send is dropped.
  if (mode != RED_NONE) transport_redundancy_setup(kestan_connection, &connectionLoop);
  return true;
}

// Gives the running connection fresh FEC group tables and KCP state, in the close's order: clock
// stopped, then KCP and FEC released.
void renewDeliveryState() {
  Transport::KestanConnection* c = kestan_connection;
  stop_kcp_clock();
  transport_kcp_release(c);
  free_fec();
  delete[] c->snd_fec_buf;
  c->snd_fec_buf = nullptr;
  uv_run(&connectionLoop, UV_RUN_NOWAIT);  // the clock's handle close
  transport_redundancy_setup(c, &connectionLoop);
}

// Ends the running connection on the loop thread, the device set aside.
void disconnect() {
  const int deviceFd = fd_tun;
  fd_tun = -1;
  transport_error_close(CLOSE_USER_STOP);
  fd_tun = deviceFd;
  afterClose();
}

void runReceiveTasks() {
  for (;;) {
    Transport::RecvTaskPtr task;
    uv_mutex_lock(&uv_recv_worker.m);  // a close on the loop thread may empty the queue meanwhile
    if (!uv_recv_worker.q.empty()) {
      task = uv_recv_worker.q.front();
      uv_recv_worker.q.pop();
    }
    uv_mutex_unlock(&uv_recv_worker.m);
    if (!task) return;
    task->work();
  }
}

Transport::TransportBufferPtr bufferOf(const uint8_t* data, size_t n) {
  char* bytes = new char[n > 0 ? n : 1];
  std::memcpy(bytes, data, n);
  return std::make_shared<TransportBuffer>(true, bytes, static_cast<int>(n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the program does: libuv sizes its pool at first use, and the connection's work needs more.
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);
  config_path_init("/tmp");
  initLog4cpp();
  logger->setPriority(log4cpp::Priority::FATAL);
  pop.transportProtocol = "udp";  // what the datagrams' figures depend on; no channel is made
  pop.clientIp = "10.8.0.2";
  pop.serverIp = "10.8.0.1";
  std::memcpy(pop.transportToken, "\x11\x22\x33\x44", 4);
  pop.redundancyType = RED_NONE;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device) != 0) std::abort();
  ::fcntl(device[0], F_SETFL, O_NONBLOCK);
  ::fcntl(device[1], F_SETFL, O_NONBLOCK);
  uv_loop_init(&connectionLoop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool stream = data[0] & 1;
  const unsigned char mode = stream ? RED_NONE : kDeliveryModes[(data[0] >> 1) & 3];
  const Transport::KestanConnection* running = kestan_connection;
  if (running != nullptr && static_cast<unsigned char>(running->redundancy_type) != mode) {
    disconnect();
  } else if (running != nullptr && mode != RED_NONE) {
    renewDeliveryState();
  }
  if (kestan_connection == nullptr && !connect(mode)) return 0;
  kestan_connection.load()->tls_pending.clear();  // each input is a stream of its own
  std::thread reader([&] {
    size_t at = 1;
    while (at + 2 <= size) {
      size_t n = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      if (n > size - at) n = size - at;
      if (stream) {
        tls_onread(bufferOf(data + at, n));
        runReceiveTasks();
      } else {
        dtls_onread(bufferOf(data + at, n));
      }
      at += n;
      drainDevice();
    }
  });
  reader.join();
  const int deviceFd = fd_tun;
  fd_tun = -1;
  uv_run(&connectionLoop, UV_RUN_NOWAIT);  // a close the reads asked for (and the KCP clock)
  fd_tun = deviceFd;
  afterClose();
  return 0;
}
