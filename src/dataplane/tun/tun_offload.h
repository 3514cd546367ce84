// Segmentation offload of the TUN device. With it the kernel hands the reader a TCP flow's data in
// reads of up to 64 KiB (one virtio-net header, then one IPv4 packet that stands for a train of
// TCP segments, its checksums left to complete) instead of one read per segment; the reader cuts
// each read into the very segments the kernel would have made and completes their checksums, so
// that what enters the tunnel is unchanged. Writes carry the header too: consecutive TCP segments
// of one flow leave as one train with a segmentation header (TunTrainWriter), anything else with
// one that says "nothing to do".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The header in front of every read and write of an offloading device (the kernel's virtio-net
// header, in the machine's byte order): what is left to do to the packet that follows.
struct TunOffloadHeader {
  uint8_t flags;        // kTunNeedsChecksum: the checksum at csumStart + csumOffset is to complete
  uint8_t gsoType;      // kTunGsoNone, or kTunGsoTcpV4: a train of TCP segments of gsoSize bytes
  uint16_t headerLength;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(TunOffloadHeader) == 10);
inline constexpr uint8_t kTunNeedsChecksum = 1;
inline constexpr uint8_t kTunGsoNone = 0;
inline constexpr uint8_t kTunGsoTcpV4 = 1;
inline constexpr uint8_t kTunGsoEcn = 0x80;

// The header in front of every read and write of an offloading device.
inline constexpr size_t kTunOffloadHeader = sizeof(TunOffloadHeader);
// The largest read of an offloading device: its header and a 64 KiB packet.
inline constexpr size_t kTunOffloadReadSize = kTunOffloadHeader + 65535;

// One read of an offloading device, seen as the IP packets it stands for.
class TunOffloadRead {
 public:
  // `read` and `n` as the read gave them (header first). An unusable read (too short, or a train
  // that is not plain TCP over IPv4, or whose checksum position lies outside it) stands for none.
  TunOffloadRead(const char* read, size_t n);

  // How many IP packets the read stands for.
  int packets() const { return count_; }
  // Writes packet i (0 <= i < packets()) into out, which has room for `room` bytes; returns its
  // length, or -1 when it does not fit.
  int packet(int i, char* out, size_t room) const;
  // The length of packet i.
  size_t length(int i) const;

 private:
  const unsigned char* ip_ = nullptr;  // the packet after the header
  size_t len_ = 0;
  TunOffloadHeader hdr_{};
  bool train_ = false;  // a TCP segment train to cut
  size_t headers_ = 0;  // IPv4 and TCP headers of the train
  size_t mss_ = 0;
  int count_ = 0;
};

// Completes a partial checksum as the device would: the one's complement sum from `start` to the
// end of the packet goes, complemented, into the 16 bits at start + offset (0xffff for a complement
// of 0, which UDP reads as "no checksum"). False when they lie outside the packet.
bool tunCompleteChecksum(unsigned char* packet, size_t len, size_t start, size_t offset);

// The one's complement sum of n bytes added to `sum` (not folded, not complemented).
uint64_t tunChecksumAdd(uint64_t sum, const unsigned char* data, size_t n);
// The same while copying the bytes to `to`.
uint64_t tunChecksumCopy(uint64_t sum, unsigned char* to, const unsigned char* from, size_t n);
// Folds a sum to 16 bits.
uint16_t tunChecksumFold(uint64_t sum);

// Writes IP packets into a device, joining where it is an offloading one: TCP segments of one flow
// (same addresses, ports, acknowledgement, window and options, sequence numbers following on, every
// segment but the last of one size, nothing but ACK and a final PSH set) leave as one train, which
// the kernel's TCP receives as one. As the kernel's own GRO, it holds a train for each of up to
// kFlows flows at once, so that flows interleaved in a batch still make trains. Within a flow the
// order stays as it came (a packet of a held flow that may not join goes after its train); anything
// else goes at once, passing the trains held. Not thread-safe: one per writing thread.
class TunTrainWriter {
 public:
  static constexpr int kFlows = 8;

  TunTrainWriter();
  TunTrainWriter(const TunTrainWriter&) = delete;
  TunTrainWriter& operator=(const TunTrainWriter&) = delete;

  // Writes the packet to fd, or holds it to join what follows (offloading devices only); a train
  // of its flow that the packet cannot join is written first.
  void write(int fd, bool offload, const char* packet, size_t n);
  // Writes what is held, the trains in the order they were started. A train the device refuses is
  // written again as its segments, one by one; failed writes are logged (once for each kind of
  // failure in a row).
  void flush();
  // Writes one packet as it is, with the "nothing to do" header on an offloading device; false (and
  // logged as flush logs) when the device refused it.
  static bool writeOne(int fd, bool offload, const char* packet, size_t n);
  // Writes since construction (one per train or packet), for the tests.
  uint64_t writes() const { return writes_; }

 private:
  // One flow's train: header room, then the train's packet (made on first use).
  struct Train {
    std::unique_ptr<unsigned char[]> frame;
    size_t length = 0;  // bytes of the train's packet; 0 when none is held
    size_t headers = 0;
    size_t mss = 0;
    size_t lastPayload = 0;
    int segments = 0;
    uint64_t order = 0;  // when it was started

    bool joins(const unsigned char* p, size_t n) const;
    bool sameFlow(const unsigned char* p, size_t ipHeader) const;
    // Start a train with a segment, or add the next one; false (nothing changed) when its checksum
    // is wrong.
    bool start(const unsigned char* p, size_t n, size_t segmentHeaders);
    bool append(const unsigned char* p, size_t n);
  };
  Train* heldTrainOf(const unsigned char* p, size_t ipHeader);
  // A place for a new train: a free one, or the oldest's, written first.
  Train& freeTrain();
  void writeTrain(Train& t);

  Train trains_[kFlows];
  int held_ = 0;  // trains held
  uint64_t started_ = 0;
  std::vector<unsigned char> segment_;  // one segment of a refused train
  int fd_ = -1;
  uint64_t writes_ = 0;
};
