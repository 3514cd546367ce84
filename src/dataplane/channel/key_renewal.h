// What a session knows of its keys' renewals: when ours are due, whether one of ours still waits
// for the peer, and what shows the peer's. Everything here is under the socket's sslMutex (the
// channel's writes and its reader both renew).
#pragma once

#include <cstdint>

#include "dataplane/channel/tls_record_scan.h"

struct KeyRenewal {
  // Records sent and time since the sending keys were last renewed, and since when a DTLS message
  // of ours (a renewal above all) waits for its acknowledgement (0: none).
  uint64_t recordsUnderKey = 0;
  uint64_t keysSinceMs = 0;
  uint64_t awaitingAckSinceMs = 0;
  // A DTLS renewal of ours asks for one of the peer's; until that one is over (read, and a record of
  // its new epoch seen, which the peer sends under once our acknowledgement reached it) none of ours
  // starts. The answer still due, since when ours was acknowledged without it (0: not yet) and the
  // peer's newest epoch seen by then.
  bool peerAnswerDue = false;
  uint64_t peerAnswerDueSinceMs = 0;
  uint64_t peerEpochAtAck = 0;
  // What shows the peer's renewals: the epoch bits of the datagram last handed to the session and
  // the peer's newest epoch a record was read under (DTLS), the stream's key update records (TLS);
  // and the key update records among the stream bytes written (TLS: ours, and the library's answers
  // to the peer's requests).
  uint8_t handedEpochBits = 0;
  uint64_t peerEpochSeen = 0;
  TlsKeyUpdateScan streamScan;
  TlsKeyUpdateScan sentStreamScan;
  uint64_t peerKeyUpdates = 0;  // of streamScan's, those counted
};
