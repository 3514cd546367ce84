// What a session knows of its keys' renewals and the rules that follow from it: when ours are due,
// whether one may start, when one that waits for its acknowledgement is sent again, and what shows
// the peer's. No library call here: the channel hands in what the session shows (RenewalView), so
// that the rules hold alike for a live session and a test's table. Everything here is under the
// socket's sslMutex (the channel's writes and its reader both renew).
#pragma once

#include <cstdint>

#include "dataplane/channel/tls_record_scan.h"

// How often a DTLS key update that waits for its acknowledgement is sent again.
inline constexpr uint64_t kKeyUpdateResendMs = 1000;
// How long after its acknowledgement a DTLS key update of ours waits at most for the peer's answering
// one before the next may start. A peer sends its answer before its acknowledgement, so one not read
// by then was lost or is none (the peer's own renewal was open when ours arrived); a lost one comes
// again within a second or two (the peer resends as we do).
inline constexpr uint64_t kPeerAnswerWaitMs = kKeyUpdateResendMs * 5 / 2;
// The fewest records a DTLS renewal's new keys carry before the next renewal starts: the peer sees
// a renewal only by a record under its keys, and a few of them survive a lossy path.
inline constexpr uint64_t kRecordsBeforeNextRenewal = 64;
// A renewal due this long and not finished is logged (once per sending key).
inline constexpr uint64_t kRenewalWaitLogMs = 5000;

// What a DTLS session shows of the renewals at one moment.
struct RenewalView {
  bool ownMessageWaits = false;  // a message of ours (a key update above all) waits for its acknowledgement
  uint64_t peerEpoch = 0;        // the peer's newest epoch the session has keys for
  bool answerOutstanding = false;  // our last update asked for the peer's, which has not been read yet
};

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
  // The sending keys in use (DTLS: since the peer acknowledged our last update; TLS: since it left):
  // the records under them and since when; since when a renewal of them has been due and unfinished
  // (0: none), and whether that wait was logged.
  uint64_t recordsUnderSendingKey = 0;
  uint64_t sendingKeySinceMs = 0;
  uint64_t renewalDueSinceMs = 0;
  bool waitLogged = false;

  // A new session's keys: nothing due, the peer's epoch as its handshake left it.
  void sessionStarted(uint64_t nowMs, uint64_t peerEpoch);
  // One more record sent; true when the count makes a renewal due.
  bool recordSent(uint64_t limit) {
    ++recordsUnderSendingKey;
    return ++recordsUnderKey >= limit;
  }
  // Whether the keys in use reached their ceiling (records or age): no record may go under them.
  bool keyExhausted(uint64_t nowMs, uint64_t ceilingRecords, uint64_t ceilingMs) const {
    return recordsUnderSendingKey >= ceilingRecords || nowMs - sendingKeySinceMs >= ceilingMs;
  }
  // True once per sending key, when a renewal of it has been due for kRenewalWaitLogMs unfinished.
  bool waitToLog(uint64_t nowMs) {
    if (renewalDueSinceMs == 0 || waitLogged || nowMs - renewalDueSinceMs < kRenewalWaitLogMs) return false;
    waitLogged = true;
    return true;
  }
  // New sending keys are in use (a DTLS update of ours acknowledged, a TLS one sent).
  void sendingKeyRenewed(uint64_t nowMs) {
    recordsUnderSendingKey = 0;
    sendingKeySinceMs = nowMs;
    renewalDueSinceMs = 0;
    waitLogged = false;
  }
  bool timeDue(uint64_t nowMs, uint64_t intervalMs) const { return nowMs - keysSinceMs >= intervalMs; }
  // Whether a DTLS renewal is unfinished on either side: ours (or an answer of ours)
  // unacknowledged, the peer's answer to ours not read yet, or the peer's read and no record under
  // its new keys seen yet; notes our renewal's acknowledgement and the peer's answer as they come.
  bool renewalOpen(const RenewalView& v, uint64_t nowMs);
  void noteProgress(const RenewalView& v, uint64_t nowMs);
  // A renewal of ours when one may start: none while a DTLS renewal is open (its count or time
  // stays due, so the next record or look tries again). `view()` gives what the session shows now,
  // `update()` sends the key update and says whether it went; true when it did.
  template <typename View, typename Update>
  bool renew(bool datagram, uint64_t nowMs, View&& view, Update&& update) {
    if (renewalDueSinceMs == 0) renewalDueSinceMs = nowMs;
    if (datagram && renewalOpen(view(), nowMs)) return false;
    recordsUnderKey = 0;
    keysSinceMs = nowMs;
    if (!update()) return false;
    if (datagram) {
      peerAnswerDue = view().answerOutstanding;
      peerAnswerDueSinceMs = 0;
    } else {
      sendingKeyRenewed(nowMs);
    }
    return true;
  }
  // A DTLS renewal of ours is acknowledged: records go under its keys from now on. A renewal whose
  // count came due meanwhile leaves a few records under them before the next one starts.
  void newKeysInUse(uint64_t limit, uint64_t nowMs);
  // On each look at the keys (DTLS): true when a message of ours has waited a resend's interval for
  // its acknowledgement, so that it is sent again now.
  bool resendDue(const RenewalView& v, uint64_t nowMs);
  // After a record read of the datagram whose epoch bits were handed last: whether the peer's newest
  // epoch may have changed (asks the session only then), and the renewals of the peer's that a
  // record under `newestEpoch` shows (0: none).
  bool mayShowPeerRenewal() const { return handedEpochBits != (peerEpochSeen & 0x03); }
  uint64_t peerRenewalsShown(uint64_t newestEpoch);
  // The peer's renewals the TLS stream showed since the last call.
  uint64_t peerStreamRenewals();
};
