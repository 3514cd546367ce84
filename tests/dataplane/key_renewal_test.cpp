// When a DTLS renewal of the sending keys may start, waits and ends, from what the session shows
// (a message of ours unacknowledged, the peer's newest epoch, our request for the peer's answer
// outstanding), without a live session: each case is a run of moments, each with what the session
// shows then, what happens and what must follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataplane/channel/key_renewal.h"

namespace {

// The peer's epoch after a handshake: the first whose renewal counts.
constexpr uint64_t kFirst = 3;

enum class Do {
  Renew,       // a renewal's count or time is due: does one start?
  Look,        // the reader looks after the keys: is a waiting message sent again?
  ReadRecord,  // a record read from a datagram with `bits` as its epoch bits: renewals it shows
};

struct Step {
  uint64_t atMs;
  RenewalView shows;  // what the session shows at that moment
  Do what;
  uint64_t expected;  // Renew / Look: 1 yes, 0 no; ReadRecord: the renewals shown
  uint8_t bits = 0;
  // Renew: what it shows once the update went (by default: ours waits, its answer asked for).
  RenewalView after{true, kFirst, true};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Session states, by what they show.
RenewalView quiet(uint64_t peerEpoch = kFirst) { return {false, peerEpoch, false}; }
RenewalView oursWaiting(uint64_t peerEpoch = kFirst) { return {true, peerEpoch, true}; }
RenewalView answerDue(uint64_t peerEpoch = kFirst) { return {false, peerEpoch, true}; }

uint64_t run(KeyRenewal& r, const Step& step) {
  switch (step.what) {
    case Do::Renew: {
      bool updated = false;
      const bool started = r.renew(
          true, step.atMs, [&] { return updated ? step.after : step.shows; },
          [&] {
            updated = true;
            return true;
          });
      return started ? 1 : 0;
    }
    case Do::Look:
      r.noteProgress(step.shows, step.atMs);
      return r.resendDue(step.shows, step.atMs) ? 1 : 0;
    case Do::ReadRecord:
      r.handedEpochBits = step.bits;
      return r.mayShowPeerRenewal() ? r.peerRenewalsShown(step.shows.peerEpoch) : 0;
  }
  return 0;
}

// A renewal of ours: the update asked for the peer's answer and waits for its acknowledgement.
Step renewAt(uint64_t ms) { return {ms, quiet(), Do::Renew, 1}; }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a fresh session renews at once",
       {{0, quiet(), Do::Renew, 1}}},
      {"none starts while ours waits for its acknowledgement, however long",
       {renewAt(0), {10, oursWaiting(), Do::Renew, 0}, {60000, oursWaiting(), Do::Renew, 0}}},
      {"none starts while an answer of ours to the peer's request waits for its acknowledgement",
       {{0, {true, kFirst, false}, Do::Renew, 0}}},
      {"the peer's update read and no record under its epoch yet: none starts",
       {{0, quiet(kFirst + 1), Do::Renew, 0}, {9000, quiet(kFirst + 1), Do::Renew, 0}}},
      {"ours acknowledged, the answer not read: it waits for the answer, not longer than its bound",
       {renewAt(0),
        {1000, answerDue(), Do::Look, 0},
        {1000 + kPeerAnswerWaitMs - 1, answerDue(), Do::Renew, 0},
        {1000 + kPeerAnswerWaitMs, answerDue(), Do::Renew, 1}}},
      {"each renewal's answer waits afresh: an earlier one's wait does not shorten the next's",
       {renewAt(0),
        {100, answerDue(), Do::Look, 0},
        {100 + kPeerAnswerWaitMs, answerDue(), Do::Renew, 1},
        {9000, answerDue(), Do::Look, 0},
        {9000 + kPeerAnswerWaitMs - 1, answerDue(), Do::Renew, 0}}},
      {"the answer's wait counts from the acknowledgement, not from the update",
       {renewAt(0),
        {5000, oursWaiting(), Do::Renew, 0},
        {5100, answerDue(), Do::Renew, 0},
        {5100 + kPeerAnswerWaitMs - 1, answerDue(), Do::Renew, 0},
        {5100 + kPeerAnswerWaitMs, answerDue(), Do::Renew, 1}}},
      {"the answer read: its epoch keeps the renewal open until a record under it shows",
       {renewAt(0),
        {100, answerDue(), Do::Look, 0},
        {200, quiet(kFirst + 1), Do::Renew, 0},
        {300, quiet(kFirst + 1), Do::ReadRecord, 0, kFirst & 3},
        {310, quiet(kFirst + 1), Do::Renew, 0},
        {400, quiet(kFirst + 1), Do::ReadRecord, 1, (kFirst + 1) & 3},
        {410, quiet(kFirst + 1), Do::Renew, 1}}},
      {"the answer read and shown before the acknowledgement came: the next starts once it comes",
       {renewAt(0),
        {100, {true, kFirst + 1, false}, Do::ReadRecord, 1, (kFirst + 1) & 3},
        {200, {true, kFirst + 1, false}, Do::Renew, 0},
        {300, quiet(kFirst + 1), Do::Renew, 1, 0, oursWaiting(kFirst + 1)}}},
      {"a peer whose own renewal was open answers none: that renewal's end frees ours at once",
       {renewAt(0),
        {100, answerDue(), Do::Look, 0},
        {200, answerDue(kFirst + 1), Do::ReadRecord, 1, (kFirst + 1) & 3},
        {300, answerDue(kFirst + 1), Do::Renew, 1}}},
      {"an update that asked for no answer waits for nothing once acknowledged",
       {{0, quiet(), Do::Renew, 1, 0, {true, kFirst, false}}, {100, quiet(), Do::Renew, 1}}},
      {"a message of ours is sent again each resend interval while it waits, and the count restarts when it went",
       {renewAt(0),
        {10, oursWaiting(), Do::Look, 0},
        {10 + kKeyUpdateResendMs - 1, oursWaiting(), Do::Look, 0},
        {10 + kKeyUpdateResendMs, oursWaiting(), Do::Look, 1},
        {10 + 2 * kKeyUpdateResendMs - 1, oursWaiting(), Do::Look, 0},
        {10 + 2 * kKeyUpdateResendMs, oursWaiting(), Do::Look, 1},
        {20 + 2 * kKeyUpdateResendMs, answerDue(), Do::Look, 0},
        {30 + 2 * kKeyUpdateResendMs, oursWaiting(), Do::Look, 0},
        {30 + 3 * kKeyUpdateResendMs - 1, oursWaiting(), Do::Look, 0}}},
      {"records of an older epoch or the same show no renewal; a jump of two shows two",
       {{0, quiet(kFirst + 2), Do::ReadRecord, 0, kFirst & 3},
        {1, quiet(kFirst + 2), Do::ReadRecord, 0, (kFirst + 1) & 3},
        {2, quiet(kFirst + 2), Do::ReadRecord, 2, (kFirst + 2) & 3},
        {3, quiet(kFirst + 2), Do::ReadRecord, 0, (kFirst + 2) & 3}}},
  };
  return table;
}

TEST(KeyRenewalRules, WhenADatagramRenewalMayStartWaitsAndEnds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    KeyRenewal r;
    r.sessionStarted(0, kFirst);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(run(r, c.steps[i]), c.steps[i].expected) << "step " << i << " at " << c.steps[i].atMs << " ms";
    }
  }
}

// Counts and time: a renewal is due after the count's records or the interval, and one that starts
// begins both afresh, whether it went or failed; one the rules hold back keeps both due. A renewal
// acknowledged after its count came due again leaves the last records before the next.
TEST(KeyRenewalRules, CountAndTimeMakeARenewalDueAndItsStartRestartsThem) {
  KeyRenewal r;
  r.sessionStarted(1000, kFirst);
  for (int i = 1; i < 100; ++i) ASSERT_FALSE(r.recordSent(100)) << i;
  EXPECT_TRUE(r.recordSent(100));
  EXPECT_FALSE(r.timeDue(1999, 1000));
  EXPECT_TRUE(r.timeDue(2000, 1000));

  const auto waiting = [] { return oursWaiting(); };
  EXPECT_FALSE(r.renew(true, 2000, waiting, [] { return true; }));
  EXPECT_TRUE(r.recordSent(100)) << "a held-back renewal stays due";
  EXPECT_TRUE(r.timeDue(2000, 1000));

  EXPECT_FALSE(r.renew(false, 2000, waiting, [] { return false; })) << "a stream renewal waits for nothing";
  EXPECT_EQ(r.recordsUnderKey, 0u);
  EXPECT_FALSE(r.timeDue(2999, 1000)) << "a failed renewal is tried again after the interval";

  for (int i = 0; i < 99; ++i) (void)r.recordSent(100);
  r.newKeysInUse(100, 3000);
  EXPECT_EQ(r.recordsUnderKey, 100 - kRecordsBeforeNextRenewal);
  r.newKeysInUse(10, 3000);  // a count below the floor renews at its next record
  EXPECT_EQ(r.recordsUnderKey, 0u);
}

// The hard ceiling counts the keys in use, not the renewal's count: a DTLS renewal sent and never
// acknowledged leaves the old keys in use, spent at the ceiling; its acknowledgement (or a stream's
// update, in use at once) starts them afresh. A renewal due and unfinished is said once per key.
TEST(KeyRenewalRules, TheKeysInUseAreSpentAtTheirCeilingUnlessARenewalFinished) {
  constexpr uint64_t kRecords = 100, kAgeMs = 60000;
  KeyRenewal r;
  r.sessionStarted(0, kFirst);
  const auto sent = [] { return true; };
  for (uint64_t i = 1; i < kRecords; ++i) (void)r.recordSent(10);
  EXPECT_FALSE(r.keyExhausted(0, kRecords, kAgeMs));
  ASSERT_TRUE(r.renew(true, 1000, [] { return quiet(); }, sent));  // sent, never acknowledged
  (void)r.recordSent(10);
  EXPECT_TRUE(r.keyExhausted(1000, kRecords, kAgeMs)) << "an unacknowledged renewal leaves the old keys in use";
  EXPECT_FALSE(r.waitToLog(1000 + kRenewalWaitLogMs - 1));
  EXPECT_TRUE(r.waitToLog(1000 + kRenewalWaitLogMs));
  EXPECT_FALSE(r.waitToLog(1000 + 2 * kRenewalWaitLogMs)) << "said once";
  r.newKeysInUse(10, 9000);
  EXPECT_FALSE(r.keyExhausted(9000, kRecords, kAgeMs));
  EXPECT_TRUE(r.keyExhausted(9000 + kAgeMs, kRecords, kAgeMs));
  EXPECT_FALSE(r.waitToLog(20000)) << "nothing due since the keys were renewed";
  EXPECT_FALSE(r.renew(true, 20000, [] { return oursWaiting(); }, sent));
  EXPECT_TRUE(r.waitToLog(20000 + kRenewalWaitLogMs)) << "a renewal held back waits as well";
  ASSERT_TRUE(r.renew(false, 30000, [] { return oursWaiting(); }, sent));
  EXPECT_FALSE(r.keyExhausted(30000 + kAgeMs - 1, kRecords, kAgeMs)) << "a stream's update is in use at once";
}

}  // namespace
