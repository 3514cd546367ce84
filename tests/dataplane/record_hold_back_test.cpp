// The bound on records sent beyond the last one the peer confirmed, as a sender meets it.
#include <cstdint>

#include <gtest/gtest.h>

#include "dataplane/connection/record_hold_back.h"

namespace {

constexpr uint64_t kBound = RecordHoldBack::kMaxUnconfirmed;
constexpr uint64_t kEvery = RecordHoldBack::kMarkerEvery;

// Offers n data records; returns how many were let through.
uint64_t offer(RecordHoldBack& h, uint64_t n) {
  uint64_t sent = 0;
  for (uint64_t i = 0; i < n; ++i) sent += h.admitData() ? 1 : 0;
  return sent;
}

// A path that answers nothing: data stops at the bound (well below the 2^15 a receiver bridges),
// every record beyond is counted, markers stay due among the records offered (sent or not), and
// the answer to a marker sent before the outage opens the way again only as far as that marker.
TEST(RecordHoldBack, DataStopsAtTheBoundUntilAMarkerIsAnswered) {
  static_assert(kBound + kEvery <= (uint64_t{1} << 15) * 4 / 5);
  RecordHoldBack h;
  h.reset();
  EXPECT_EQ(offer(h, kEvery - 1), kEvery - 1);
  EXPECT_FALSE(h.markerDue());
  EXPECT_EQ(offer(h, 1), 1u);
  EXPECT_TRUE(h.markerDue());
  h.markerSent(300);  // the record number kEvery
  EXPECT_EQ(offer(h, 3 * kBound), kBound - kEvery - 1);
  EXPECT_EQ(h.unconfirmed(), kBound);
  EXPECT_EQ(h.heldBack(), 3 * kBound - (kBound - kEvery - 1));
  // While held back, markers are still due every kEvery offers.
  int due = 0;
  for (uint64_t i = 0; i < 4 * kEvery; ++i) {
    EXPECT_FALSE(h.admitData());
    due += h.markerDue() ? 1 : 0;
  }
  EXPECT_EQ(due, 4);
  // A marker sent now (while held back), answered: the way opens by a whole bound.
  h.markerSent(301);
  h.confirmed(301);
  EXPECT_EQ(h.unconfirmed(), 0u);
  EXPECT_EQ(offer(h, kBound), kBound);
  EXPECT_FALSE(h.admitData());
  // The older marker's answer, late: confirms nothing more.
  h.confirmed(300);
  EXPECT_FALSE(h.admitData());
}

// An answer only counts for a marker that was sent under that number and not since replaced by
// another in its place; numbers never sent confirm nothing. A new session starts from nothing.
TEST(RecordHoldBack, OnlyAnswersToMarkersSentConfirm) {
  RecordHoldBack h;
  h.reset();
  EXPECT_EQ(offer(h, kBound), kBound);
  h.confirmed(7);  // never sent
  EXPECT_FALSE(h.admitData());
  h.markerSent(7);
  h.markerSent(7 + 1024);  // takes the place of 7
  h.confirmed(7);
  EXPECT_FALSE(h.admitData());
  h.confirmed(7 + 1024);
  EXPECT_TRUE(h.admitData());
  h.reset();
  EXPECT_EQ(h.heldBack(), 0u);
  EXPECT_EQ(h.unconfirmed(), 0u);
  h.confirmed(7 + 1024);  // of the previous session
  EXPECT_EQ(offer(h, kBound + 1), kBound);
}

// Answers may arrive in another order than their markers went out: a late answer to an older marker
// confirms nothing the newer one has not, and never takes the confirmed count back (which would
// hold back records the peer is known to have).
TEST(RecordHoldBack, AReorderedAnswerNeverMovesTheConfirmedCountBack) {
  RecordHoldBack h;
  h.reset();
  EXPECT_EQ(offer(h, kBound / 4), kBound / 4);
  h.markerSent(40);
  EXPECT_EQ(offer(h, kBound / 4), kBound / 4);
  h.markerSent(41);
  EXPECT_EQ(offer(h, 100), 100u);
  h.confirmed(41);
  ASSERT_EQ(h.unconfirmed(), 100u);
  h.confirmed(40);  // late
  EXPECT_EQ(h.unconfirmed(), 100u);
  EXPECT_EQ(offer(h, kBound - 100), kBound - 100) << "the way stays open as far as marker 41 allows";
  EXPECT_FALSE(h.admitData());
}

}  // namespace
