#include "dataplane/transport.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <log4cpp/Category.hh>

#include "dataplane/block_pool.h"
#include "dataplane/byte_order.h"
#include "dataplane/config.h"
#include "dataplane/dtls_client.h"
#include "dataplane/fec.h"
#include "dataplane/heartbeat.h"
#include "dataplane/hold_points.h"
#include "dataplane/ipv4.h"
#include "dataplane/kcp_delivery.h"
#include "dataplane/packet_allocation.h"
#include "dataplane/packet_header.h"
#include "dataplane/pop.h"
#include "dataplane/secure_channel.h"
#include "dataplane/thread_entry.h"
#include "dataplane/thread_name.h"
#include "dataplane/tls_client.h"
#include "dataplane/tun_device.h"
#include "dataplane/tun_offload.h"
#include "dataplane/tun_reader.h"
#include "dataplane/work_queue.h"

std::atomic<Transport::KestanConnection*> kestan_connection{nullptr};
uv_loop_t* uv_loop = nullptr;
int close_reason = 0;
int read_buf_len = 524288;

namespace {

enum class Channel { None, Dtls, Tls };
// The channel of the running connection, fixed at set-up (the send path runs per packet).
std::atomic<Channel> activeChannel{Channel::None};

// The close always runs on the loop thread: other threads hand their code over through this
// handle, which lives from set-up until the close.
std::mutex closeHandoffMutex;
uv_async_t* closeAsync = nullptr;
uv_thread_t loopThread;
std::atomic<int> pendingCloseCode{0};
// Serialises the close itself.
std::mutex closeMutex;

std::mutex closedHandlerMutex;
TransportClosedHandler closedHandler;

// One connection's TUN reader, from its queuing to its end. The close waits for it before it closes
// the device and frees the record; a reader still at work after the wait's bound is left the device
// and the record, which it closes and frees as it leaves. Fields under tunReaderMutex.
struct TunReaderRun {
  bool running = true;
  void* mark = nullptr;  // the reader's stop mark (tunnel_read_mark)
  int leftDevice = -1;
  Transport::KestanConnection* leftRecord = nullptr;
};
std::mutex tunReaderMutex;
std::condition_variable tunReaderLeft;
std::shared_ptr<TunReaderRun> tunReader;  // the running connection's (null when none)

// Set while init_transport sets a channel up: a close requested meanwhile from another thread cuts
// the handshake short instead of waiting for the loop thread.
std::atomic<bool> settingUp{false};

// The long-running pool items of a connection: channel reader, three queue workers, TUN reader.
constexpr int kLongRunningPoolItems = 5;

bool onLoopThread() {
  uv_thread_t self = uv_thread_self();
  return uv_thread_equal(&self, &loopThread) != 0;
}

void transport_close_now(int code);

void onCloseRequested(uv_async_t*) {
  const int code = pendingCloseCode.exchange(0);
  if (code != 0) transport_close_now(code);
}

// On the loop thread only: the handle belongs to its loop.
void closeHandoff() {
  std::lock_guard lock(closeHandoffMutex);
  if (closeAsync == nullptr || !onLoopThread()) return;
  uv_close(reinterpret_cast<uv_handle_t*>(closeAsync),
           [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
  closeAsync = nullptr;
}

void freeWork(uv_work_t* req, int) { delete req; }

// Opens the three queues for the connection's workers, which are queued right after. Only once the
// channel is up: a stop waits on an open queue until its worker has closed it.
void activateQueues() {
  uv_recv_worker.activate();
  uv_send_worker.activate();
  uv_onread_worker.activate();
}

void queueLongWork(uv_loop_t* loop, uv_work_cb work) {
  auto* req = new uv_work_t();
  if (uv_queue_work(loop, req, work, freeWork) != 0) delete req;
}

// The most records the channel reader takes from the channel at once and hands over as one batch.
constexpr size_t kReadBatch = 64;

template <typename Client>
void channelReader(Client& channel, void (*onread)(Transport::TransportBufferPtr)) {
  std::vector<Transport::TransportBufferPtr> records;
  records.reserve(kReadBatch);
  while (channel.loop()) {
    if (channel.readSome(records, kReadBatch) > 0) {
      handOverChannelReads(records, onread);
    } else if (channel.peerGone) {
      // The peer closed or reset the session, or the session broke (it fails every read): the peer
      // is as good as gone, and every later read would fail at once.
      transport_error_close(CLOSE_PEER_DISCONNECT);
      while (channel.loop()) channel.waitForStop(100);
    }
    if (channel.keysExhausted) {
      // The sending keys are spent: nothing more can be sent.
      transport_error_close(CLOSE_KEY_LIMIT);
      while (channel.loop()) channel.waitForStop(100);
    }
  }
}

// A reader that failed ends the connection as a transport failure; the close waits for the reader,
// so it is asked for once the reader has ended.
void uv_dtls_read_work(uv_work_t*) {
  DtlsClient& channel = *DtlsClient::Instance();
  const ScopedThreadName name("edge-dtls-read");
  const bool ran = runThreadGuarded("DTLS reader", [&channel] { channelReader(channel, dtls_onread); }, [] {});
  if (logger) logger->info("uv_dtls_read_work stop \n");
  channel.readerEnded();
  if (!ran) transport_error_close(CLOSE_ABORT);
}

void uv_tls_read_work(uv_work_t*) {
  TlsClient& channel = *TlsClient::Instance();
  const ScopedThreadName name("edge-tls-read");
  const bool ran = runThreadGuarded("TLS reader", [&channel] { channelReader(channel, tls_onread); }, [] {});
  channel.readerEnded();
  if (!ran) transport_error_close(CLOSE_ABORT);
}

// The size of libuv's pool, as libuv takes it from the environment when the pool first starts
// (the first connection's set-up): read once, at that same moment.
int poolThreads() {
  static const int threads = [] {
    const char* text = std::getenv("UV_THREADPOOL_SIZE");
    if (text == nullptr || *text == '\0') return 4;
    const long n = std::strtol(text, nullptr, 10);
    return static_cast<int>(n < 1 ? 1 : n > 1024 ? 1024 : n);
  }();
  return threads;
}

// Brings one channel up and starts its reader; a failed set-up is closed here and reported by the
// result alone.
template <typename Client>
bool startChannel(uv_loop_t* loop, Client& channel, Channel kind, uv_work_cb reader, const char* name) {
  if (!channel.init(pop.popIp, pop.transportPort)) {
    if (logger) logger->warn("%s init failed\n", name);
    transport_close_now(CLOSE_CHANNEL_INIT_FAILED);
    return false;
  }
  activeChannel = kind;
  channel.start();
  channel.readerRunning = true;
  activateQueues();  // the reader's first datagrams must find their queue open
  queueLongWork(loop, reader);
  if (logger) logger->info("%s init success\n", name);
  return true;
}

bool kcpMode(const Transport::KestanConnection* c) {
  const auto mode = static_cast<unsigned char>(c->redundancy_type);
  return mode == RED_KCP || mode == RED_KCP_FEC;
}

bool fecMode(const Transport::KestanConnection* c) {
  const auto mode = static_cast<unsigned char>(c->redundancy_type);
  return mode == RED_FEC || mode == RED_KCP_FEC;
}

// Frees a transport record and what it holds of the delivery modes (KCP's block, FEC's send buffer).
void freeRecord(Transport::KestanConnection* c) {
  transport_kcp_release(c);
  delete[] c->tun_packet_tab;
  delete[] c->snd_buf_tab;
  delete[] c->rcv_buf_tab;
  delete[] c->snd_fec_buf;
  delete c;
}

void tunnel_read_entry(uv_work_t* req) {
  std::unique_ptr<std::shared_ptr<TunReaderRun>> held(static_cast<std::shared_ptr<TunReaderRun>*>(req->data));
  const std::shared_ptr<TunReaderRun> run = *held;
  uv_work_t reader{};
  reader.data = run->mark;
  const ScopedThreadName name("edge-tun-read");
  hold_point(HoldPoint::TunReaderStarting);
  const bool ran = runThreadGuarded("TUN reader", [&reader] { tunnel_read_work(&reader); }, [] {});
  int device = -1;
  Transport::KestanConnection* record = nullptr;
  {
    std::lock_guard lock(tunReaderMutex);
    run->running = false;
    device = std::exchange(run->leftDevice, -1);
    record = std::exchange(run->leftRecord, nullptr);
    tunReaderLeft.notify_all();
  }
  hold_point(HoldPoint::TunReaderLeft);
  // What a close that stopped waiting left to this reader.
  if (record != nullptr) freeRecord(record);
  if (device >= 0) ::close(device);
  if (!ran) transport_error_close(CLOSE_ABORT);  // after the flag: the close waits for this reader
}

// Waits for the connection's TUN reader (taken from `tunReader`); returns it while it still runs
// after the bound, else null.
std::shared_ptr<TunReaderRun> waitTunReaderEnded() {
  std::unique_lock lock(tunReaderMutex);
  std::shared_ptr<TunReaderRun> run = std::exchange(tunReader, nullptr);
  if (run == nullptr) return nullptr;
  if (tunReaderLeft.wait_for(lock, std::chrono::milliseconds(kTunReaderStopWaitMs), [&run] { return !run->running; })) {
    return nullptr;
  }
  if (logger) logger->error("TUN reader did not end within %d ms", kTunReaderStopWaitMs);
  return run;
}

// Ends every pool item of the connection (the caller holds closeMutex): heartbeat off, channels
// stopped with their workers and readers, the TUN reader awaited. Returns the TUN reader when it is
// still at work after its bound.
std::shared_ptr<TunReaderRun> endPoolWork() {
  stop_transport_heartbeat_try();
  tunnel_read_stop();
  DtlsClient::Instance()->stop();
  TlsClient::Instance()->stop();
  std::shared_ptr<TunReaderRun> stuck = waitTunReaderEnded();
  // Whatever the TUN reader queued after the send worker ended must not reach the next connection.
  uv_send_worker.unactive();
  uv_recv_worker.unactive();
  uv_onread_worker.unactive();
  return stuck;
}

// Leaves the device and the record to a reader still at work (it closes and frees them as it
// leaves); false when it has ended meanwhile (the caller releases them).
bool leaveToTunReader(const std::shared_ptr<TunReaderRun>& run, int device, Transport::KestanConnection* c) {
  if (run == nullptr) return false;
  std::lock_guard lock(tunReaderMutex);
  if (!run->running) return false;
  run->leftDevice = device;
  run->leftRecord = c;
  if (logger) logger->error("TUN reader still at work: it closes the device and frees the connection's record as it leaves");
  return true;
}

// Ends the data plane's pool work when the process exits with a connection up: static destruction
// would otherwise free the channels and the queues under running workers.
void quiesceAtExit() {
  std::lock_guard closing(closeMutex);
  endPoolWork();
}

void transport_close_now(int code) {
  std::lock_guard closing(closeMutex);
  close_reason = code;
  const std::shared_ptr<TunReaderRun> stuckReader = endPoolWork();
  activeChannel = Channel::None;
  if (logger) logger->error("transport:  closed by 0x%x", code);

  Transport::KestanConnection* c = nullptr;
  {
    std::lock_guard lock(netStatusMutex);  // the window may be reading the link quality
    c = kestan_connection.exchange(nullptr);
  }
  // A reader the close stopped waiting for may still read the device and reach the record.
  const int device = fd_tun > 0 ? detach_tun() : -1;
  if (stuckReader != nullptr) hold_point(HoldPoint::CloseLeavingToReader);
  const bool leftToReader = leaveToTunReader(stuckReader, device, c);
  if (!leftToReader && device >= 0) close_tun_descriptor(device, kTunReleaseMs);
  // The clock's handle belongs to the loop: closed here on its thread, else by transport_loop_closing.
  if (onLoopThread()) stop_kcp_clock();
  closeHandoff();
  if (c == nullptr) return;
  // Workers, readers and KCP clock have stopped: nothing uses the FEC receive table any more.
  free_fec();
  if (!leftToReader) freeRecord(c);
  // What the connection's threads freed goes back to the system instead of staying with the
  // process for good: the pools' pages of the deepest queues it saw, and the free memory its
  // threads left in the allocator's per-thread arenas.
  Transport::BlockPool::releaseIdleAll();
  ::malloc_trim(0);
  // A channel that never came up is reported by the set-up's result, not by a message.
  if (code == CLOSE_CHANNEL_INIT_FAILED) return;
  TransportClosedHandler tell;
  {
    std::lock_guard lock(closedHandlerMutex);
    tell = closedHandler;
  }
  if (tell) tell(close_reason);
}

bool headerFromServer(const char* data, const Transport::KestanConnection* c) {
  return data[0] == Transport::magic[0] && data[1] == Transport::magic[1] &&
         std::memcmp(data + 4, c->server_ip, 4) == 0;
}

// Whether the first n (at most 8) bytes of a header can still be the start of a server packet.
bool headerPrefixFromServer(const char* data, size_t n, const Transport::KestanConnection* c) {
  char expected[8];
  expected[0] = Transport::magic[0];
  expected[1] = Transport::magic[1];
  std::memcpy(expected + 4, c->server_ip, 4);
  for (size_t k = 0; k < n; ++k) {
    if (k != 2 && k != 3 && data[k] != expected[k]) return false;
  }
  return true;
}

}  // namespace

void init_transponder_var() {}

void transport_set_closed_handler(TransportClosedHandler handler) {
  std::lock_guard lock(closedHandlerMutex);
  closedHandler = std::move(handler);
}

void transport_redundancy_setup(Transport::KestanConnection* c, uv_loop_t* loop) {
  if (kcpMode(c)) {
    transport_kcp_setup(c, loop);
    start_kcp_clock(loop);
  }
  if (fecMode(c)) {
    init_fec();
    c->snd_fec_buf = new char[kFecSendBufferSize]();
    c->snd_fec_buf_len = 0;
    c->snd_fec_buf_count = 0;
  }
}

void transport_loop_closing() { stop_kcp_clock(); }

int protocol_loop() {
  const auto& dtls = DtlsClient::Instance();
  if (dtls->loop()) return 1;
  return TlsClient::Instance()->loop() ? 1 : 0;
}

bool transport_protocol_known(const std::string& protocol) { return protocol == "udp" || protocol == "tcp"; }

bool transport_connection_up() { return kestan_connection.load() != nullptr; }

namespace {

int setUpConnection(uv_loop_t* loop, bool withChannel) {
  uv_loop = loop;
  close_reason = 0;
  stop_transport_heartbeat_flag = 0;
  pendingCloseCode = 0;
  // The channel objects are made here, on one thread: the pool workers ask for both at once.
  DtlsClient::Instance();
  TlsClient::Instance();
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { std::atexit(quiesceAtExit); });

  auto* c = new Transport::KestanConnection();
  const uint32_t clientIp = htonl(ipv4_to_int(pop.clientIp));
  const uint32_t serverIp = htonl(ipv4_to_int(pop.serverIp));
  std::memcpy(c->client_ip, &clientIp, 4);
  std::memcpy(c->server_ip, &serverIp, 4);
  c->transport_r_time = c->transport_w_time = GetTickCount();
  c->transport_hb_time = c->transport_r_time.load();
  std::memcpy(c->transport_token, pop.transportToken, 4);
  c->udp = pop.transportProtocol == "udp";
  c->redundancy_type = pop.redundancyType;
  c->tun_packet_tab = new void*[64]();
  c->snd_buf_tab = new void*[65536]();
  c->rcv_buf_tab = new void*[65536]();
  transport_quality_reset(c);
  {
    std::lock_guard lock(netStatusMutex);
    kestan_connection = c;
  }
  {
    std::lock_guard lock(closeHandoffMutex);
    loopThread = uv_thread_self();
    if (closeAsync == nullptr) {
      closeAsync = new uv_async_t();
      uv_async_init(loop, closeAsync, onCloseRequested);
    }
  }

  if (withChannel && !transport_protocol_known(pop.transportProtocol)) {
    // No channel would carry anything: the connection would only wait for its silence close.
    if (logger) {
      logger->error("transport: \"transport_protocol\" is \"%s\": only \"udp\" (DTLS) or \"tcp\" (TLS) carry the tunnel",
                    pop.transportProtocol.c_str());
    }
    transport_close_now(CLOSE_CHANNEL_INIT_FAILED);
    return 0;
  }
  if (poolThreads() < kLongRunningPoolItems) {
    // The workers would wait for a pool thread that never comes free: the uplink would stall.
    if (logger) {
      logger->error("transport: the thread pool has %d threads, the connection needs %d (UV_THREADPOOL_SIZE)",
                    poolThreads(), kLongRunningPoolItems);
    }
    transport_close_now(CLOSE_CHANNEL_INIT_FAILED);
    return 0;
  }

  if (withChannel) {
    const bool udp = pop.transportProtocol == "udp";
    DtlsClient::Instance()->clearSetUpAbort();
    TlsClient::Instance()->clearSetUpAbort();
    settingUp = true;
    bool started = false;
    if (udp) {
      if (logger) logger->info("pop.popIp = %s, pop.transportPort = %d", pop.popIp.c_str(), pop.transportPort);
      started = startChannel(loop, *DtlsClient::Instance(), Channel::Dtls, uv_dtls_read_work, "dtls");
    } else {
      started = startChannel(loop, *TlsClient::Instance(), Channel::Tls, uv_tls_read_work, "tls");
    }
    settingUp = false;
    if (!started) return 0;
    if (udp) transport_redundancy_setup(c, loop);
  }

  activateQueues();
  queueLongWork(loop, uv_recvTask_work);
  queueLongWork(loop, uv_sendTask_work);
  queueLongWork(loop, uv_onreadTask_work);
  auto run = std::make_shared<TunReaderRun>();
  run->mark = tunnel_read_mark();
  {
    std::lock_guard lock(tunReaderMutex);
    tunReader = run;
  }
  auto* req = new uv_work_t();
  req->data = new std::shared_ptr<TunReaderRun>(run);
  if (uv_queue_work(loop, req, tunnel_read_entry, freeWork) != 0) {
    delete static_cast<std::shared_ptr<TunReaderRun>*>(req->data);
    delete req;
    std::lock_guard lock(tunReaderMutex);
    tunReader = nullptr;
  }
  return 1;
}

}  // namespace

int init_transport(uv_loop_t* loop) { return setUpConnection(loop, true); }

int init_transport_without_channel(uv_loop_t* loop) { return setUpConnection(loop, false); }

void transport_error_close(int code) {
  {
    std::lock_guard lock(closeHandoffMutex);
    if (settingUp && !onLoopThread()) {
      // The loop thread is busy with the handshake: wake it; the failed set-up does the close.
      DtlsClient::Instance()->abortSetUp();
      TlsClient::Instance()->abortSetUp();
    }
    if (closeAsync != nullptr && !onLoopThread()) {
      int none = 0;
      pendingCloseCode.compare_exchange_strong(none, code);
      uv_async_send(closeAsync);
      return;
    }
  }
  transport_close_now(code);
}

void transport_abort_set_up() {
  std::lock_guard lock(closeHandoffMutex);
  if (!settingUp) return;
  DtlsClient::Instance()->abortSetUp();
  TlsClient::Instance()->abortSetUp();
}

namespace {
// The trains of the thread's open TunWriteBatch (null when none is open).
thread_local TunTrainWriter* openTunWrites = nullptr;
}  // namespace

TunWriteBatch::TunWriteBatch() : outermost_(openTunWrites == nullptr) {
  if (outermost_) {
    thread_local TunTrainWriter trains;
    openTunWrites = &trains;
  }
}

TunWriteBatch::~TunWriteBatch() {
  if (!outermost_) return;
  openTunWrites->flush();
  openTunWrites = nullptr;
}

void transport_write_tun(const char* data, int len) {
  const int fd = fd_tun;
  if (fd <= 0 || len <= 0) return;
  const bool offload = fd == tun_offload_fd;
  if (openTunWrites != nullptr) {
    openTunWrites->write(fd, offload, data, static_cast<size_t>(len));
    return;
  }
  TunTrainWriter::writeOne(fd, offload, data, static_cast<size_t>(len));
}

TransportSendBatch::TransportSendBatch() {
  switch (activeChannel.load()) {
    case Channel::Dtls: channel_ = DtlsClient::Instance().get(); break;
    case Channel::Tls: channel_ = TlsClient::Instance().get(); break;
    case Channel::None: break;
  }
  if (channel_ != nullptr) channel_->beginWriteBatch();
}

TransportSendBatch::~TransportSendBatch() {
  if (channel_ != nullptr) channel_->endWriteBatch();
}

namespace {
// Send worker only: since when data records are held back (0: they are not). A hold-back that lasts
// is logged as it begins and ends; those a busy peer causes for a moment are not.
uint64_t holdingSinceMs = 0;
bool holdingLogged = false;
constexpr uint64_t kHoldBackLoggedAfterMs = 1000;

void noteHoldBack(const RecordHoldBack& holdBack, bool holding) {
  if (holding && holdingSinceMs == 0) {
    holdingSinceMs = GetTickCount();
    holdingLogged = false;
  } else if (holding && !holdingLogged && GetTickCount() - holdingSinceMs >= kHoldBackLoggedAfterMs) {
    holdingLogged = true;
    if (logger) {
      logger->warn("DTLS channel: %llu records sent beyond the last the access point confirmed: data is dropped before "
                   "encryption until it answers a probe",
                   static_cast<unsigned long long>(holdBack.unconfirmed()));
    }
  } else if (!holding && holdingSinceMs != 0) {
    if (holdingLogged && logger) {
      logger->info("DTLS channel: the access point answers again after %llu ms; %llu data records held back so far",
                   static_cast<unsigned long long>(GetTickCount() - holdingSinceMs),
                   static_cast<unsigned long long>(holdBack.heldBack()));
    }
    holdingSinceMs = 0;
  }
}

// A record of the DTLS session, header written: a probe always goes (its number marks the record); a
// data record only within the hold-back bound, and every so many of them a probe goes right behind.
void writeDatagramRecord(DtlsClient& dtls, Transport::WritePacket* p) {
  RecordHoldBack& holdBack = uplink_hold_back();
  if (p->type == TYPE_HEARTBEAT_ECHO) {
    dtls.write(p->payload, p->payload_length);
    holdBack.markerSent(heartbeat_probe_number(p));
    return;
  }
  const bool send = holdBack.admitData();
  if (send) dtls.write(p->payload, p->payload_length);
  noteHoldBack(holdBack, !send);
  if (!holdBack.markerDue()) return;
  if (Transport::WritePacket* probe = heartbeat_marker_probe(p->pKestan_connection)) {
    Transport::packet(probe);
    writeDatagramRecord(dtls, probe);
    Transport::destroy_write_packet(probe);
  }
}
}  // namespace

void transport_data_send(Transport::WritePacket* p) {
  Transport::packet(p);
  switch (activeChannel.load()) {
    case Channel::Dtls: {
      auto& dtls = DtlsClient::Instance();
      if (dtls->loop()) writeDatagramRecord(*dtls, p);
      break;
    }
    case Channel::Tls: {
      auto& tls = TlsClient::Instance();
      if (tls->loop()) tls->write(p->payload, p->payload_length);
      break;
    }
    case Channel::None: break;
  }
  Transport::destroy_write_packet(p);
}

void handle_read_packet(Transport::ReadPacket* p) {
  Transport::KestanConnection* c = kestan_connection;
  if (p->pt_length < 8) {
    if (logger) logger->error("read_packet: pt_length < 8");
    Transport::destroy_read_packet(p);
    return;
  }
  if (c == nullptr || std::memcmp(p->pt_index, c->transport_token, 4) != 0) {
    if (logger) logger->error("read_packet: token invalid");
    Transport::destroy_read_packet(p);
    transport_error_close(CLOSE_BAD_PACKET);
    return;
  }
  p->type = static_cast<char>(static_cast<signed char>(p->pt_index[4]) >> 4);
  const uint16_t payloadLength = bytes_to_uint16(p->pt_index + 6);
  p->pt_index += 8;
  if (p->pt_length != payloadLength + 8) {
    if (logger) logger->error("read_packet: pt_length != payload_length + 8");
    Transport::destroy_read_packet(p);
    transport_error_close(CLOSE_BAD_PACKET);
    return;
  }
  p->payload_length = payloadLength;
  switch (p->type) {
    case TYPE_HEARTBEAT_ECHO_REPLY: transport_heartbeat_reply(p); break;
    case TYPE_DISCONNECT:
      if (logger) logger->info("transport : recv transfer disconect, exit");
      transport_error_close(CLOSE_PEER_DISCONNECT);
      break;
    case TYPE_PAYLOAD:
      c->transport_r_time = GetTickCount();
      if (c->redundancy_type == RED_NONE || activeChannel.load() == Channel::Tls) {
        transport_write_tun(p->pt_index, payloadLength);
      } else if (kcpMode(c)) {
        transport_kcp_receive(p);
      } else if (c->redundancy_type == RED_FEC) {
        fec_decode(p);
      }
      break;
    default: break;
  }
  Transport::destroy_read_packet(p);
}

void dtls_onread(Transport::TransportBufferPtr buf) {
  const int len = buf ? buf->len : 0;
  if (len <= 0) return;
  if (fd_tun < 1) {
    if (logger) logger->error("transport_udp_on_read: tunnel interface is down");
    return;
  }
  if (len < 9) {
    if (logger) logger->error("transport_udp_on_read: length is invalid");
    return;
  }
  Transport::KestanConnection* c = kestan_connection;
  if (c == nullptr) return;
  const char* data = buf->data;
  if (data[0] != Transport::magic[0] || data[1] != Transport::magic[1]) {
    if (logger) logger->error("transport_udp_on_read: magic is invalid");
    return;
  }
  if (std::memcmp(data + 4, c->server_ip, 4) != 0) {
    if (logger) logger->error("transport_udp_on_read: server ip is invalid");
    return;
  }
  uint16_t total = 0;
  std::memcpy(&total, data + 2, 2);
  if (len < total) return;
  Transport::ReadPacket* p = Transport::init_read_packet(buf->data, len);
  if (p == nullptr) return;  // every packet is in use: dropped, as by a full queue
  p->pt_length = len - 8;
  p->pt_index = p->data + 8;
  heartbeat_record_received(c);
  handle_read_packet(p);
}

void tls_onread(Transport::TransportBufferPtr buf) {
  Transport::KestanConnection* c = kestan_connection;
  if (c == nullptr || !buf || buf->len <= 0) return;
  // A packet may be cut by the stream at any byte: what a read leaves incomplete waits for the next.
  std::vector<char>& pending = c->tls_pending;
  const char* data = buf->data;
  size_t len = static_cast<size_t>(buf->len);
  if (!pending.empty()) {
    pending.insert(pending.end(), buf->data, buf->data + buf->len);
    data = pending.data();
    len = pending.size();
  }
  size_t off = 0;
  bool keepRest = false;
  RecvTaskBatch packets;  // the read's packets reach the receive worker together
  while (fd_tun > 0 && len - off > 8) {
    if (!headerFromServer(data + off, c)) break;  // foreign bytes: the rest of the read is dropped
    uint16_t total = 0;
    std::memcpy(&total, data + off + 2, 2);
    if (len - off < total) {
      keepRest = true;
      break;
    }
    Transport::ReadPacket* p = Transport::init_read_packet(const_cast<char*>(data + off), total);
    if (p != nullptr) {  // else every packet is in use: dropped, as by a full queue
      p->pt_length = total - 8;
      p->pt_index = p->data + 8;
      submitRecvTask(p);
    }
    if (total == 0) {
      off = len;
      break;
    }
    off += total;
  }
  if (fd_tun > 0 && off < len && len - off <= 8 && headerPrefixFromServer(data + off, len - off, c)) keepRest = true;
  if (keepRest) {
    std::vector<char> rest(data + off, data + len);
    pending.swap(rest);
  } else {
    pending.clear();
  }
}
