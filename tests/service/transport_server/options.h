// The access point's settings, from its command line (main.cpp reads them before anything starts;
// afterwards they are only read).
#pragma once

#include <cstdint>
#include <string>

#include "transport_server/peer_delivery.h"

struct Options {
  std::string proto = "udp";
  std::string host = "0.0.0.0";
  int port = 0;
  std::string pki;
  std::string cert, key;
  std::string tun = "tun_srv";
  std::string serverIp, clientIp;
  uint32_t serverAddr = 0, clientAddr = 0;  // the two in network order, once: they are in every packet
  int prefix = 24;
  unsigned char token[4] = {0, 0, 0, 0};
  PeerDelivery::Mode redundancy = PeerDelivery::Mode::None;
  int fecSource = 10, fecRepair = 2;
  // As the client: sending keys renewed after this many records, or hourly.
  long long keyUpdateRecords = 1LL << 22;
  // The TUN device's MTU: the tunnel's (what one transport packet carries) unless a test says.
  int tunMtu = 1400;
  bool holdBack = true;
  // An access point on the library's defaults: a key update the client sends again is not
  // acknowledged again, the library's timer is driven only while a message of its own waits (on the
  // library's own time-outs), and its session messages leave once.
  bool libraryDefaults = false;
};

extern Options opt;
