#include "dataplane/tun_reader.h"

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "dataplane/connection_record.h"
#include "dataplane/fec.h"
#include "dataplane/kcp_delivery.h"
#include "dataplane/packet_allocation.h"
#include "dataplane/pop.h"
#include "dataplane/transport.h"
#include "dataplane/tun_device.h"
#include "dataplane/tun_offload.h"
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

// Reads of one readiness wait: at most ten, and no further read once this many packets are in hand
// (one read of an offloading device may stand for dozens).
constexpr int kBatchPackets = 64;

// One batch of the reader: the IPv4 packets read go to the delivery mode; plain ones leave as one
// batch of send tasks.
class ReadBatch {
 public:
  explicit ReadBatch(Transport::KestanConnection* connection)
      : connection_(connection), delivery_(deliveryOf(connection)) {
    tasks_.reserve(kBatchPackets);
  }
  ~ReadBatch() {
    if (count_ > 0 && delivery_ == Delivery::Fec) fec_tun_batch_end();
    // One lock and one wake-up for the whole batch.
    if (!tasks_.empty()) submitSendTasks(tasks_);
    tasks_.clear();  // what the queue had no room for goes with its packets
  }
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

  int count() const { return count_; }

  // A packet read into p (n bytes at its payload): IPv4 goes on, anything else is dropped uncounted.
  void take(Transport::WritePacket* p, ssize_t n) {
    if (!isIpv4(p)) {  // IPv6 and anything else: dropped, not counted
      Transport::destroy_write_packet(p);
      return;
    }
    ++count_;
    p->type = TYPE_PAYLOAD;
    p->pt_length = static_cast<int16_t>(n);
    p->pKestan_connection = connection_;
    if (delivery_ == Delivery::Plain) {
      tasks_.push_back(Transport::makeTask(p, transport_data_send));
    } else if (delivery_ == Delivery::Fec) {
      fec_tun_packet(p);
    } else {
      kcp_tun_packet(p);
    }
  }
  // A packet that found every write packet in use: dropped, as a full queue drops it.
  void dropped(const char* packet) {
    if ((static_cast<unsigned char>(packet[0]) >> 4) == 4) ++count_;
  }

 private:
  Transport::KestanConnection* const connection_;
  const Delivery delivery_;
  // Kept between batches: a batch allocates nothing.
  static thread_local std::vector<Transport::SendTaskPtr> tasks_;
  int count_ = 0;
};
thread_local std::vector<Transport::SendTaskPtr> ReadBatch::tasks_;

// A device without the offload header: each read is one packet, read straight into its record.
// False when the device had nothing more.
bool readPlain(int fd, ReadBatch& batch) {
  Transport::WritePacket* p = Transport::init_write_packet();
  if (p == nullptr) {
    // Still taken from the device, so that the reader does not spin on it.
    thread_local char drop[Transport::kMaxPayload];
    const ssize_t n = ::read(fd, drop, sizeof drop);
    if (n < 1) return false;
    batch.dropped(drop);
    return true;
  }
  const ssize_t n = ::read(fd, p->pt + Transport::kHeaderLength, Transport::kMaxPayload);
  if (n < 1) {
    Transport::destroy_write_packet(p);
    return false;
  }
  batch.take(p, n);
  return true;
}

// A device with the offload header: a read may stand for a train of TCP segments, each cut into a
// record of its own. False when the device had nothing more.
bool readOffloaded(int fd, ReadBatch& batch) {
  thread_local std::unique_ptr<char[]> read(new char[kTunOffloadReadSize]);
  const ssize_t n = ::read(fd, read.get(), kTunOffloadReadSize);
  if (n < 1) return false;
  const TunOffloadRead packets(read.get(), static_cast<size_t>(n));
  for (int i = 0; i < packets.packets(); ++i) {
    Transport::WritePacket* p = Transport::init_write_packet();
    if (p == nullptr) {
      batch.dropped(read.get() + kTunOffloadHeader);
      continue;
    }
    const int length = packets.packet(i, p->pt + Transport::kHeaderLength, Transport::kMaxPayload);
    if (length < 1) {  // larger than a packet may be: the MTU keeps it from happening
      Transport::destroy_write_packet(p);
      continue;
    }
    batch.take(p, length);
  }
  return true;
}

}  // namespace

int tunnel_read_batch(int fd) {
  // poll rather than select: the descriptor may be above FD_SETSIZE in a busy process.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) <= 0 || (ready.revents & POLLIN) == 0) return 0;

  ReadBatch batch(kestan_connection);
  const bool offloaded = fd == tun_offload_fd;
  for (int reads = 0; reads < kBatchSize && batch.count() < kBatchPackets; ++reads) {
    const int before = batch.count();
    if (!(offloaded ? readOffloaded(fd, batch) : readPlain(fd, batch))) break;
    if (batch.count() == before) --reads;  // nothing IPv4 in it: does not count
  }
  return batch.count();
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
