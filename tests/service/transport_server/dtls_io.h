// The DTLS session's datagram I/O, wolfSSL's receive and send callbacks: one peer at a time on an
// unconnected socket. During a session the datagrams come from the receiver's batches
// (DatagramReceiver) and the sender's records leave in bursts (DatagramBurst); what the session
// sends of its own (acknowledgements, key updates) leaves three times.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "transport_server/datagram_burst.h"
#include "transport_server/datagram_receiver.h"

// Whether a datagram is a DTLS ClientHello: a client starting a session.
bool isClientHello(const char* d, ssize_t n);

struct UdpIo {
  int sock = -1;
  sockaddr_in peer{};
  std::vector<char> first;     // a datagram to hand to the session before reading the socket
  std::vector<char> newcomer;  // a ClientHello from another peer: the next session starts with it
  sockaddr_in newcomerAddr{};
  // Datagrams of the last receive call not yet handed to the session: one call for a burst. The
  // handshake reads the socket itself into `own`; during a session the receiver's thread does, and
  // `current` is the batch the session takes datagrams from (`own` first, for what the handshake's
  // last call left).
  DatagramBatch own;
  DatagramBatch* current = &own;
  DatagramReceiver* receiver = nullptr;
  // The epoch bits of the short header of the datagram last handed to the session (after the
  // handshake a record read came from it): what shows the client renewing its keys.
  uint8_t handedEpochBits = 0;
  // The epoch bits of the newest records sent: each new epoch's first record shows a renewal of the
  // session's keys in effect, whether it started it or its library answered the client's request.
  uint8_t sentEpochBits = 3;  // the application epoch's
  // Set while the session reads or looks after its keys: what it sends then is its own
  // (acknowledgements, key updates) and leaves three times, as the client's does: a lost
  // acknowledgement of a key update is never made good by the library.
  bool sessionMessages = false;

  // During a session: the records the sender writes while `holding` wait in `burst` and leave
  // together; any other send first sends what is held, so that records leave in the order written.
  DatagramBurst* burst = nullptr;
  bool holding = false;

  // Forgets what an earlier session left unread.
  void restart() {
    own.clear();
    current = &own;
    receiver = nullptr;
    burst = nullptr;
    holding = false;
    sentEpochBits = 3;
  }
};

// The context's callbacks (ctx: the session's UdpIo).
int udpRecv(WOLFSSL*, char* buf, int sz, void* ctx);
int udpSend(WOLFSSL*, char* buf, int sz, void* ctx);
