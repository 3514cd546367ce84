// The access point's side of the delivery modes: how IP packets travel in TYPE_PAYLOAD packets.
//   none     one IP packet per payload
//   fec      Reed-Solomon groups of IP packets (items [2-byte big-endian length][packet])
//   kcp      one KCP stream of frames ["Jq"][2-byte big-endian length][packet], a segment per payload
//   kcp+fec  the KCP stream's segments as items of Reed-Solomon groups
// Used under the session's lock only (by the session thread and the sender); packets for the device
// come out on the session thread alone (from fromClient).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct IKCPCB;

class PeerDelivery {
 public:
  enum class Mode { None, Fec, Kcp, KcpFec };
  static bool parseMode(const std::string& text, Mode* mode);

  using Sink = std::function<void(const char* data, size_t n)>;
  // sendPayload: a TYPE_PAYLOAD packet to the client; toTun: an IP packet for the device.
  PeerDelivery(Mode mode, int fecSource, int fecRepair, uint32_t conv, Sink sendPayload, Sink toTun);
  ~PeerDelivery();
  PeerDelivery(const PeerDelivery&) = delete;
  PeerDelivery& operator=(const PeerDelivery&) = delete;

  // An IP packet read from the device, on its way to the client.
  void fromTun(const char* packet, size_t n);
  // The end of a burst of device reads: groups and segments held for it leave now.
  void endOfBurst();
  // The payload of a TYPE_PAYLOAD packet from the client.
  void fromClient(const char* payload, size_t n);
  // The end of a run of packets from the client: what they call for (KCP's acknowledgements) leaves
  // now.
  void endOfReads();
  // Runs KCP's clock; returns how long the session may wait before the next call (ms).
  int tick();

 private:
  struct Group {
    int k = 0, n = 0, size = 0, length = 0, held = 0;
    bool done = false;
    std::vector<std::vector<uint8_t>> symbols;
  };

  static int kcpOutput(const char* buf, int len, IKCPCB* kcp, void* user);
  void fecAppend(const char* item, size_t n);
  void fecFlush();
  void fecSymbol(const char* d, size_t n);
  void deliverGroup(const Group& g);
  void item(const char* d, size_t n);  // one rebuilt item: a packet (fec) or a segment (kcp+fec)
  void kcpDrain();
  uint32_t nowMs() const;

  Mode mode_;
  int source_, repair_;
  Sink send_, toTun_;
  IKCPCB* kcp_ = nullptr;
  std::vector<char> fecBuf_;
  int fecCount_ = 0;
  uint32_t groupSeq_ = 0;
  std::map<uint32_t, Group> groups_;
  uint32_t newestGroup_ = 0;
  std::vector<char> stream_;
};
