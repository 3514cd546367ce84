// What a session knows of its keys' renewals: when ours are due, whether one of ours still waits
// for the peer, and what shows the peer's. Everything here is under the socket's sslMutex (the
// channel's writes and its reader both renew).
#pragma once

#include <cstdint>

#include "dataplane/tls_record_scan.h"

struct KeyRenewal {
  // Records sent and time since the sending keys were last renewed, and since when a DTLS message
  // of ours (a renewal above all) waits for its acknowledgement (0: none).
  uint64_t recordsUnderKey = 0;
  uint64_t keysSinceMs = 0;
  uint64_t awaitingAckSinceMs = 0;
  // A DTLS renewal of ours asks for one of the peer's (the library's choice); until that one is over
  // (read, and a record of its new epoch seen, which the peer sends under once our acknowledgement
  // reached it) none of ours starts: a peer on the stock library drops every later record of a
  // session whose next update reaches it while its own waits for our acknowledgement. The answer
  // still due, since when ours was acknowledged without it (0: not yet) and the peer's renewals seen
  // (new epochs) by then; answers read whose new epoch was not seen yet.
  bool peerAnswerDue = false;
  uint64_t peerAnswerDueSinceMs = 0;
  uint64_t peerRenewalsSeen = 0;
  uint64_t peerRenewalsAtAck = 0;
  uint64_t peerAnswersUnseen = 0;
  // What shows the peer's renewals: the epoch bits of the datagram last handed to the session and of
  // the newest epoch seen (DTLS), the stream's key update records (TLS).
  uint8_t handedEpochBits = 0;
  uint8_t peerEpochBits = 0;
  TlsKeyUpdateScan streamScan;
  uint64_t peerKeyUpdates = 0;  // of streamScan's, those counted
};
