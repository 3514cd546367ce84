#include "dataplane/tun_reader.h"

#include <poll.h>
#include <unistd.h>

#include <vector>

#include "dataplane/connection_record.h"
#include "dataplane/fec.h"
#include "dataplane/kcp_delivery.h"
#include "dataplane/packet_allocation.h"
#include "dataplane/pop.h"
#include "dataplane/transport.h"
#include "dataplane/work_queue.h"

namespace {

constexpr int kBatchSize = 10;
constexpr int kWaitMs = 10;

enum class Delivery { Plain, Fec, Kcp };

// FEC and KCP run on "udp" only; on "tcp" (and with no connection) every mode is delivered plain.
Delivery deliveryOf(const Transport::KestanConnection* c) {
  if (c == nullptr || !c->udp) return Delivery::Plain;
  switch (static_cast<unsigned char>(c->redundancy_type)) {
    case RED_FEC:
      return Delivery::Fec;
    case RED_KCP:
    case RED_KCP_FEC:
      return Delivery::Kcp;
    default:
      return Delivery::Plain;
  }
}

bool isIpv4(const Transport::WritePacket* p) {
  return (static_cast<unsigned char>(p->pt[Transport::kHeaderLength]) >> 4) == 4;
}

}  // namespace

int tunnel_read_batch(int fd) {
  // poll rather than select: the descriptor may be above FD_SETSIZE in a busy process.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) <= 0 || (ready.revents & POLLIN) == 0) return 0;

  Transport::KestanConnection* connection = kestan_connection;
  const Delivery delivery = deliveryOf(connection);

  std::vector<Transport::SendTaskPtr> batch;
  batch.reserve(kBatchSize);
  int count = 0;
  while (count < kBatchSize) {
    Transport::WritePacket* p = Transport::init_write_packet();
    const ssize_t n = ::read(fd, p->pt + Transport::kHeaderLength, Transport::kMaxPayload);
    if (n < 1) {
      Transport::destroy_write_packet(p);
      break;
    }
    if (!isIpv4(p)) {  // IPv6 and anything else: dropped, not counted
      Transport::destroy_write_packet(p);
      continue;
    }
    ++count;
    p->type = TYPE_PAYLOAD;
    p->pt_length = static_cast<int16_t>(n);
    p->pKestan_connection = connection;
    if (delivery == Delivery::Plain) {
      batch.push_back(std::make_shared<Transport::SendTask>(p, transport_data_send));
    } else if (delivery == Delivery::Fec) {
      fec_tun_packet(p);
    } else {
      kcp_tun_packet(p);
    }
  }
  if (count > 0 && delivery == Delivery::Fec) fec_tun_batch_end();
  // One lock and one wake-up for the whole batch.
  if (!batch.empty()) submitSendTasks(batch);
  return count;
}

void tunnel_read_work(uv_work_t*) {
  while (protocol_loop()) {
    const int fd = fd_tun;
    if (fd < 0) {
      uv_sleep(kWaitMs);  // no device (yet): do not spin
      continue;
    }
    tunnel_read_batch(fd);
  }
}
