// The receive side of the connection: the channel readers, the dispatch of each packet read (by its
// type and the delivery mode), and the writes into the TUN device.
#include "dataplane/connection/transport.h"

#include <cstring>
#include <vector>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "base/thread_entry.h"
#include "base/thread_name.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/tls_client.h"
#include "dataplane/connection/fec.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport_channel.h"
#include "dataplane/connection/work_queue.h"
#include "dataplane/tun/tun_device.h"
#include "dataplane/tun/tun_offload.h"

namespace {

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

}  // namespace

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

namespace {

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
      if (c->redundancy_type == RED_NONE || activeChannel.load() == ActiveChannel::Tls) {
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
