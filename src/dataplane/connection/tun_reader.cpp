#include "dataplane/connection/tun_reader.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/connection_record.h"
#include "dataplane/connection/fec.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"
#include "dataplane/tun/tun_device.h"
#include "dataplane/tun/tun_offload.h"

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
// ... and at most this many reads of any kind.
constexpr int kBatchReads = 32;

// The readers queued so far carry this mark; a stop moves it on, and a reader whose mark is behind
// leaves before its next read.
std::atomic<uint64_t> readerGeneration{1};

// Packets larger than a transport packet carries (a device MTU raised above the tunnel's): dropped,
// the first of a reader's run logged, their number logged as the reader leaves.
std::atomic<uint64_t> tooLarge{0};
thread_local bool tooLargeLogged = false;

void dropTooLarge(size_t length) {
  ++tooLarge;
  if (tooLargeLogged) return;
  tooLargeLogged = true;
  if (logger) {
    logger->warn("TUN reader: a packet larger than the tunnel carries (%zu bytes, at most %d): dropped (the device's MTU "
                 "is above the tunnel's)", length, Transport::kMaxPayload);
  }
}

// One batch of the reader: the IPv4 packets read go to the delivery mode; plain ones leave as one
// batch of send tasks.
class ReadBatch {
 public:
  explicit ReadBatch(Transport::KestanConnection* connection)
      : connection_(connection), delivery_(deliveryOf(connection)) {}
  ~ReadBatch() {
    // The last FEC group of the batch is sent with it: its tasks join the batch's.
    if (count_ > 0 && delivery_ == Delivery::Fec) fec_tun_batch_end();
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
      submitSendTask(p);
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
  // One lock and one wake-up of the send worker for the batch's packets, whatever the delivery mode
  // makes of them (records, FEC symbols, KCP frames); ends after the destructor's body.
  SendTaskBatch tasks_;
  Transport::KestanConnection* const connection_;
  const Delivery delivery_;
  int count_ = 0;
};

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
  // One byte of room beyond a packet's most: a longer packet shows as a longer read (a device cuts
  // a packet to the room it is given, and would otherwise hand over its first 1484 bytes alone).
  char beyond;
  iovec room[2] = {{p->pt + Transport::kHeaderLength, Transport::kMaxPayload}, {&beyond, 1}};
  const ssize_t n = ::readv(fd, room, 2);
  if (n < 1) {
    Transport::destroy_write_packet(p);
    return false;
  }
  if (n > Transport::kMaxPayload) {
    Transport::destroy_write_packet(p);
    dropTooLarge(static_cast<size_t>(n));
    return true;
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
    if (length < 1) {
      Transport::destroy_write_packet(p);
      dropTooLarge(packets.length(i));
      continue;
    }
    batch.take(p, length);
  }
  return true;
}

// One readiness wait, then one batch: up to ten reads that yield IPv4, and no further read once 64
// packets are in hand. Every read counts against a bound of its own as well, whatever it yields (a
// device flooded with packets the tunnel does not carry must not hold the reader in one batch), and
// `goOn` is asked between reads.
template <typename GoOn>
int readBatch(int fd, bool offloaded, GoOn&& goOn) {
  // poll rather than select: the descriptor may be above FD_SETSIZE in a busy process.
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) <= 0 || (ready.revents & POLLIN) == 0) return 0;

  ReadBatch batch(kestan_connection);
  int yielding = 0;
  for (int reads = 0; reads < kBatchReads && yielding < kBatchSize && batch.count() < kBatchPackets; ++reads) {
    if (reads > 0 && !goOn()) break;
    const int before = batch.count();
    if (!(offloaded ? readOffloaded(fd, batch) : readPlain(fd, batch))) break;
    if (batch.count() > before) ++yielding;
  }
  return batch.count();
}

}  // namespace

int tunnel_read_batch(int fd) {
  return readBatch(fd, fd == tun_offload_fd, [] { return true; });
}

void* tunnel_read_mark() { return reinterpret_cast<void*>(static_cast<uintptr_t>(readerGeneration.load())); }

void tunnel_read_stop() { ++readerGeneration; }

void tunnel_read_work(uv_work_t* req) {
  const uint64_t mark = req != nullptr && req->data != nullptr ? reinterpret_cast<uintptr_t>(req->data)
                                                               : readerGeneration.load();
  const auto goOn = [mark] { return readerGeneration.load(std::memory_order_relaxed) == mark && protocol_loop(); };
  tooLargeLogged = false;
  const uint64_t tooLargeBefore = tooLarge.load();
  // The device is taken once: a reader that outlives its connection's close keeps reading what it
  // was given (the close leaves it to this reader then), never a device opened after it.
  int fd = -1;
  bool offloaded = false;
  while (goOn()) {
    if (fd < 0) {
      fd = fd_tun;
      offloaded = fd >= 0 && fd == tun_offload_fd;
      if (fd < 0) {
        uv_sleep(kWaitMs);  // no device (yet): do not spin
        continue;
      }
    }
    readBatch(fd, offloaded, goOn);
  }
  if (const uint64_t dropped = tooLarge.load() - tooLargeBefore; dropped > 0 && logger) {
    logger->warn("TUN reader: %llu packets larger than the tunnel carries were dropped", static_cast<unsigned long long>(dropped));
  }
}
