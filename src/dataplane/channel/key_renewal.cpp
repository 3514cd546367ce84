#include "dataplane/channel/key_renewal.h"

#include <algorithm>

void KeyRenewal::sessionStarted(uint64_t nowMs, uint64_t peerEpoch) {
  recordsUnderKey = 0;
  keysSinceMs = nowMs;
  peerEpochSeen = peerEpoch;
  sendingKeyRenewed(nowMs);
}

bool KeyRenewal::renewalOpen(const RenewalView& v, uint64_t nowMs) {
  noteProgress(v, nowMs);
  // Ours (or the library's answer to the peer's request) waits for its acknowledgement, or the
  // peer's update is read and no record under its new keys has arrived yet: our acknowledgement may
  // not have reached it. A peer on the stock library drops every later record of a session whose
  // update reaches it while its own waits for its acknowledgement.
  if (v.ownMessageWaits || v.peerEpoch != peerEpochSeen) return true;
  if (!peerAnswerDue) return false;
  // Ours is acknowledged, the answer not read. A peer whose own renewal was open when ours arrived
  // answers none: that renewal's end (a newer epoch seen since) shows it.
  if (peerEpochSeen == peerEpochAtAck && nowMs - peerAnswerDueSinceMs < kPeerAnswerWaitMs) return true;
  peerAnswerDue = false;
  return false;
}

void KeyRenewal::noteProgress(const RenewalView& v, uint64_t nowMs) {
  if (!peerAnswerDue) return;
  if (!v.answerOutstanding) {
    // The answer is read (its new epoch then keeps the renewal open until a record under it shows).
    peerAnswerDue = false;
  } else if (peerAnswerDueSinceMs == 0 && !v.ownMessageWaits) {
    peerAnswerDueSinceMs = nowMs;
    peerEpochAtAck = peerEpochSeen;
  }
}

void KeyRenewal::newKeysInUse(uint64_t limit, uint64_t nowMs) {
  sendingKeyRenewed(nowMs);
  // The peer sees a renewal by the records under its keys: a renewal whose count came due while it
  // waited for its acknowledgement (a resent update) leaves a few records under the new keys before
  // the next one starts, or the peer would see the next epoch but none of this one.
  const uint64_t latest = limit - std::min(limit, kRecordsBeforeNextRenewal);
  if (recordsUnderKey > latest) recordsUnderKey = latest;
}

bool KeyRenewal::resendDue(const RenewalView& v, uint64_t nowMs) {
  if (!v.ownMessageWaits) {
    awaitingAckSinceMs = 0;
  } else if (awaitingAckSinceMs == 0) {
    awaitingAckSinceMs = nowMs;
  } else if (nowMs - awaitingAckSinceMs >= kKeyUpdateResendMs) {
    awaitingAckSinceMs = nowMs;
    return true;
  }
  return false;
}

uint64_t KeyRenewal::peerRenewalsShown(uint64_t newestEpoch) {
  // The first record read under the peer's newest epoch ends its renewal (records of an older epoch
  // may still arrive after it).
  if (newestEpoch <= peerEpochSeen || handedEpochBits != (newestEpoch & 0x03)) return 0;
  const uint64_t renewals = newestEpoch - peerEpochSeen;
  peerEpochSeen = newestEpoch;
  return renewals;
}

uint64_t KeyRenewal::peerStreamRenewals() {
  const uint64_t renewals = streamScan.keyUpdates() - peerKeyUpdates;
  peerKeyUpdates = streamScan.keyUpdates();
  return renewals;
}
