// edge-tunnel-driver: runs the client's tunnel the way the engine does, without the window and the
// control plane. Fills the connection record as the connecting answer would, hands the channels
// the client identity from the test PKI, creates the TUN device and runs each connection on its
// own loop thread (transport set-up, 1 s heartbeat, close on request); a message thread plays the
// state machine's part for the tunnel start, the user's stop and the transport's close.
//
// Line protocol of the local access service: "READY 0", "RECORD <json>", commands on standard
// input ({"cmd":"connect"|"stop"|"status"|"fault"|"barrier"|"exit"}, answered "ACK <id>"/"NAK <id>
// <reason>"); "fault" queues a read task that throws, as a fault in the receive path would;
// "stall_send" ({"ms"}) queues a send task that holds the send worker so long;
// "break_session" makes the DTLS session keep an error that fails every later read;
// "barrier" goes through the message thread's queue behind everything posted before it.
// events "connected", "connect_failed", "closed" (with "code"), "status" (with "latency", "loss", and
// the channel's records and key renewals both ways, the data records held back unsent and the
// datagrams the client's queues dropped), "barrier". --key-update-records lowers the
// record count after which the channels renew their sending keys; --silence-limit-ms raises the
// heartbeat's silence bound (30 s) for tests whose path stays dark longer.
// Ends when standard input closes, stopping a running connection first; "exit" ends the process at
// once, as a program that quits while connected does. The set-up runs on the loop thread while
// the message thread goes on, so a stop reaches a set-up in progress.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <uv.h>

#include "control/mainmsg.h"
#include "dataplane/base/config.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/packet_drops.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"
#include "dataplane/routes/tunnel_routes.h"
#include "dataplane/tun/tun_device.h"
#include "edge_deployment.h"
#include "support/driver_log.h"
#include "support/line_protocol.h"

namespace {

constexpr uint32_t kMsgQuit = 0x7fff0001;
constexpr uint32_t kMsgSetUpDone = 0x7fff0002;  // payload: 1 when the transport runs, else 0
constexpr uint32_t kMsgBarrier = 0x7fff0003;

using edge_test::line::recordEvent;

struct Options {
  std::string proto = "udp";
  std::string popIp;
  int port = 0;
  std::string clientIp, serverIp, netmask = "255.255.255.0";
  std::string token = "00000000";
  std::string tun = "tun_ybex";
  std::string pki = deployment::kPkiDir;
  std::vector<std::string> routes;
  bool connectAtStart = false;
  char redundancy = RED_NONE;
  uint32_t fecSource = 0, fecRepair = 0;  // 0: as when the access point names none
  std::string poolThreads = "16";
  uint64_t keyUpdateRecords = 0;  // 0: the channels' own default
  uint64_t keyUpdateMs = 0;       // 0: the channels' own default
};
Options opt;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Transport::TransportBufferPtr bufferOf(const std::string& text) {
  auto* data = new char[text.size() + 1];
  std::memcpy(data, text.c_str(), text.size() + 1);
  return std::make_shared<TransportBuffer>(true, data, static_cast<int>(text.size()));
}

// Both channels get the pair before each connection, as the access worker does once per login.
void giveIdentity() {
  std::vector<Transport::TransportBufferPtr> pair{bufferOf(readFile(opt.pki + "/client.key")),
                                                  bufferOf(readFile(opt.pki + "/client.crt"))};
  DtlsClient::setCertArray(pair);
  TlsClient::setCertArray(pair);
}

void fillRecord() {
  pop.popIp = opt.popIp;
  pop.transportPort = static_cast<uint16_t>(opt.port);
  pop.transportProtocol = opt.proto;
  pop.clientIp = opt.clientIp;
  pop.serverIp = opt.serverIp;
  pop.netmask = opt.netmask;
  pop.redundancyType = opt.redundancy;
  pop.fecSource = opt.fecSource;
  pop.fecRepair = opt.fecRepair;
  for (int k = 0; k < 4 && opt.token.size() == 8; ++k) {
    pop.transportToken[k] = static_cast<char>(std::stoul(opt.token.substr(k * 2, 2), nullptr, 16));
  }
}

// ---- one connection's loop thread ----

struct Connection {
  uv_loop_t loop{};
  uv_timer_t heartbeat{};
  uv_async_t stopRequest{};
  std::thread thread;
};

void closeHandle(uv_handle_t* h) {
  if (!uv_is_closing(h)) uv_close(h, nullptr);
}

void loopThread(Connection* c) {
  // Whatever a previous connection left up is stopped first.
  DtlsClient::Instance()->stop();
  TlsClient::Instance()->stop();
  uv_loop_init(&c->loop);
  uv_async_init(&c->loop, &c->stopRequest, [](uv_async_t* a) { uv_stop(a->loop); });
  const bool ok = init_transport(&c->loop) == 1;
  uv_timer_init(&c->loop, &c->heartbeat);
  if (ok) uv_timer_start(&c->heartbeat, transport_heartbeat, 1000, 1000);
  int done = ok ? 1 : 0;
  mainmsgSend(static_cast<int>(kMsgSetUpDone), sizeof done, &done);
  if (ok) uv_run(&c->loop, UV_RUN_DEFAULT);
  uv_timer_stop(&c->heartbeat);
  closeHandle(reinterpret_cast<uv_handle_t*>(&c->heartbeat));
  closeHandle(reinterpret_cast<uv_handle_t*>(&c->stopRequest));
  transport_loop_closing();
  // Runs the close callbacks and the completions of the connection's pool work.
  uv_run(&c->loop, UV_RUN_DEFAULT);
  if (uv_loop_close(&c->loop) != 0) std::fprintf(stderr, "loop still busy at close\n");
}

std::vector<TunnelRoute*>* routeList() {
  auto* list = new std::vector<TunnelRoute*>();
  for (const std::string& cidr : opt.routes) {
    const auto slash = cidr.find('/');
    auto* r = new TunnelRoute{};
    std::strncpy(r->dst_ip, cidr.substr(0, slash).c_str(), sizeof r->dst_ip - 1);
    r->prefix = static_cast<uint8_t>(slash == std::string::npos ? 32 : std::stoi(cidr.substr(slash + 1)));
    list->push_back(r);
  }
  return list;
}

// ---- the message thread: tunnel start, user stop, transport closed ----

Connection* current = nullptr;  // message thread only

void finishConnection() {
  if (current == nullptr) return;
  uv_async_send(&current->stopRequest);
  current->thread.join();
  delete current;
  current = nullptr;
}

void startTunnel() {
  if (current != nullptr) return;
  fillRecord();
  giveIdentity();
  if (init_tun() != 1) {
    recordEvent("connect_failed");
    return;
  }
  current = new Connection();
  current->thread = std::thread(loopThread, current);
}

void setUpDone(bool ok) {
  if (current == nullptr) return;
  if (!ok) {
    current->thread.join();
    delete current;
    current = nullptr;
    recordEvent("connect_failed");
    return;
  }
  std::vector<TunnelRoute*>* routes = routeList();
  updateTunnelRoute(routes);
  delete routes;  // the entries now belong to the route store
  recordEvent("connected");
}

void messageThread() {
  bool quitting = false;
  for (;;) {
    Message_s* m = mainmsgTakeNext();
    const uint32_t type = m->type;
    int code = 0;
    if (m->len == 4 && m->cmd != nullptr) std::memcpy(&code, m->cmd, 4);
    std::free(m->cmd);
    std::free(m);
    switch (type) {
      case MAINMSG_TUNNEL_START:
        if (!quitting) startTunnel();
        break;
      case kMsgSetUpDone: setUpDone(code == 1); break;
      case kMsgBarrier: recordEvent("barrier"); break;
      case MAINMSG_DISCONNECT: transport_error_close(CLOSE_USER_STOP); break;
      case MAINMSG_TRANSPORT_CLOSED: {
        finishConnection();
        Json::Value v;
        v["code"] = code;
        recordEvent("closed", v);
        break;
      }
      case kMsgQuit:
        quitting = true;
        if (current != nullptr) transport_error_close(CLOSE_USER_STOP);
        break;
      default: break;
    }
    if (quitting && current == nullptr) return;
  }
}

bool parseArgs(int argc, char** argv) {
  auto text = [](std::string& field) { return [&field](const std::string& v) { field = v; }; };
  const bool ok = edge_test::line::parseOptions(
      argc, argv,
      {{"--proto", text(opt.proto)}, {"--pop-ip", text(opt.popIp)},
       {"--port", [](const std::string& v) { opt.port = std::stoi(v); }}, {"--client-ip", text(opt.clientIp)},
       {"--server-ip", text(opt.serverIp)}, {"--netmask", text(opt.netmask)}, {"--token", text(opt.token)},
       {"--tun", text(opt.tun)}, {"--pki", text(opt.pki)}, {"--pool-threads", text(opt.poolThreads)},
       {"--route", [](const std::string& v) { opt.routes.push_back(v); }},
       {"--redundancy", [](const std::string& v) {
          const char* words[] = {"none", "fec", "kcp", "kcp+fec"};
          const auto* it = std::find(std::begin(words), std::end(words), v);
          if (it == std::end(words)) throw std::invalid_argument("redundancy");
          opt.redundancy = static_cast<char>(it - std::begin(words));
        }},
       {"--fec-source", [](const std::string& v) { opt.fecSource = static_cast<uint32_t>(std::stoul(v)); }},
       {"--fec-repair", [](const std::string& v) { opt.fecRepair = static_cast<uint32_t>(std::stoul(v)); }},
       {"--key-update-records", [](const std::string& v) { opt.keyUpdateRecords = std::stoull(v); }},
       {"--silence-limit-ms", [](const std::string& v) { set_silence_limit_ms(std::stoull(v)); }},
       {"--key-update-ms", [](const std::string& v) { opt.keyUpdateMs = std::stoull(v); }}},
      {{"--connect", [] { opt.connectAtStart = true; }}});
  return ok && !opt.popIp.empty() && opt.port > 0 && !opt.clientIp.empty() && !opt.serverIp.empty() &&
         opt.token.size() == 8;
}

// The send task of "stall_send": holds the worker, then lets its packet go unsent.
std::atomic<int> stallSendMs{0};
void stallSend(Transport::WritePacket* p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(stallSendMs.load()));
  Transport::destroy_write_packet(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parseArgs(argc, argv)) {
    std::fprintf(stderr,
                 "usage: edge-tunnel-driver --proto udp|tcp --pop-ip IP --port N --client-ip A --server-ip A "
                 "--netmask M --token HEX8 --tun NAME [--route CIDR ...] [--connect] [--pki DIR] [--pool-threads N] "
                 "[--redundancy none|fec|kcp|kcp+fec] [--fec-source N] [--fec-repair N] [--key-update-records N] "
                 "[--silence-limit-ms N] [--key-update-ms N]\n");
    return 2;
  }
  ::setenv("UV_THREADPOOL_SIZE", opt.poolThreads.c_str(), 1);
  SecureChannel::setKeyUpdateLimits(opt.keyUpdateRecords, opt.keyUpdateMs);
  edge_test::logToStandardError();
  std::string tun = opt.tun;
  setConfigItem("tun_name", tun.data(), 0, 0);
  transport_set_closed_handler(postTransportClosed);

  std::thread messages(messageThread);
  edge_test::line::emit("READY 0");
  if (opt.connectAtStart) mainmsgSend(MAINMSG_TUNNEL_START, 0, nullptr);

  edge_test::line::serveCommands([](const Json::Value& cmd) -> std::optional<std::string> {
    const std::string name = cmd.get("cmd", "").asString();
    if (name == "connect") {
      mainmsgSend(MAINMSG_TUNNEL_START, 0, nullptr);
    } else if (name == "stop") {
      mainmsgSend(MAINMSG_DISCONNECT, 0, nullptr);
    } else if (name == "fault") {
      auto task = std::make_shared<Transport::OnreadTask>(
          nullptr, [](Transport::TransportBufferPtr) { throw std::runtime_error("planted read fault"); });
      uv_onread_worker.push(task);
    } else if (name == "stall_send") {
      // Holds the send worker for "ms" milliseconds, as a starved worker on a loaded machine would
      // be held: what the uplink offers meanwhile meets a full send queue.
      stallSendMs = cmd.get("ms", 0).asInt();
      if (Transport::WritePacket* p = Transport::init_write_packet()) submitSendTask(p, stallSend);
    } else if (name == "break_session") {
      // A fault of the library's planted in the DTLS session: its next receive hands over more than
      // the library asked for, an error the library keeps and returns from every later read.
      const bool planted = DtlsClient::Instance()->withSession([](WOLFSSL* ssl) {
        wolfSSL_SSLSetIORecv(ssl, [](WOLFSSL*, char*, int sz, void*) { return sz + 1; });
      });
      if (!planted) return std::string("no session");
    } else if (name == "key_update_limits") {
      // The channels' renewal bounds from now on (0: the default), as --key-update-records/-ms set them.
      SecureChannel::setKeyUpdateLimits(cmd.get("records", 0).asUInt64(), cmd.get("ms", 0).asUInt64());
      SecureChannel::setKeyCeilings(cmd.get("ceiling_records", 0).asUInt64(), cmd.get("ceiling_ms", 0).asUInt64());
    } else if (name == "barrier") {
      mainmsgSend(static_cast<int>(kMsgBarrier), 0, nullptr);
    } else if (name == "exit") {
      std::exit(0);
    } else if (name == "status") {
      int latency = 0;
      float loss = 0;
      get_network_status(&latency, &loss);
      Json::Value v;
      v["latency"] = latency;
      v["loss"] = loss;
      v["kcp_ticks"] = static_cast<Json::UInt64>(kcp_clock_ticks());
      // The channel of the connection (or the last one): records and key renewals both ways.
      SecureChannel& channel = opt.proto == "tcp" ? static_cast<SecureChannel&>(*TlsClient::Instance())
                                                  : static_cast<SecureChannel&>(*DtlsClient::Instance());
      v["records_in"] = static_cast<Json::UInt64>(channel.recordsRead.load());
      v["records_out"] = static_cast<Json::UInt64>(channel.recordsWritten.load());
      v["key_updates_sent"] = static_cast<Json::UInt64>(channel.keyUpdatesSent.load());
      v["key_updates_received"] = static_cast<Json::UInt64>(channel.keyUpdatesReceived.load());
      // Data records dropped unencrypted while the access point had not confirmed enough (DTLS).
      v["records_held_back"] = static_cast<Json::UInt64>(uplink_records_held_back());
      // Datagrams the client's own queues dropped (a worker that lags), in all and where.
      const PacketDrops drops = packet_drops();
      v["packets_dropped"] = static_cast<Json::UInt64>(drops.total());
      v["send_queue_drops"] = static_cast<Json::UInt64>(drops[DropPlace::SendQueue]);
      recordEvent("status", v);
    } else {
      return "unknown command";
    }
    return "";
  });
  mainmsgSend(static_cast<int>(kMsgQuit), 0, nullptr);
  messages.join();
  return 0;
}
