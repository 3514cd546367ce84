// A renewal of the client's against an access point on the library's defaults, between two DTLS 1.3
// sessions joined in memory, when the access point's one acknowledgement of the client's key update
// is lost. Such an access point acknowledges an update it reads again only when its own timer fires,
// and drives that timer only while a message of its own waits; its answer to the client's update
// stops waiting as soon as the client acknowledges it. The answer, read by the client, shows that
// the client's update arrived: it counts as that update's acknowledgement, and both renewals end.
// (Without it the client's update, sent again and again, would never be acknowledged, and no
// renewal would follow.)
#include <algorithm>

#include "dtls_session_pair.h"

namespace {

using dtls_pair::Way;

// A DTLS 1.3 acknowledgement of one record under the application's keys: unified header (5),
// length (2), record number (16), inner content type (1), tag (16).
constexpr size_t kOneRecordAck = 40;

class DtlsUpdateAnswer : public dtls_pair::DtlsSessionPair {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DtlsSessionPair::SetUp());
    // The client as the channel sets it up; the access point keeps the library's defaults.
    wolfSSL_dtls13_set_send_more_acks(client_, 1);
    wolfSSL_dtls_set_timeout_max(client_, 8);
  }

  // Drops what the access point sent that is an acknowledgement; true when there was one.
  static bool loseAcknowledgements(Way& way) {
    const size_t before = way.datagrams.size();
    way.datagrams.erase(std::remove_if(way.datagrams.begin(), way.datagrams.end(),
                                       [](const std::vector<char>& d) { return d.size() == kOneRecordAck; }),
                        way.datagrams.end());
    return way.datagrams.size() != before;
  }
};

TEST_F(DtlsUpdateAnswer, AnUpdateWhoseOneAcknowledgementWasLostEndsWhenItsAnswerIsRead) {
  const unsigned long long clientSaw = wolfSSL_dtls13_peer_epoch(client_);
  const unsigned long long serverSaw = wolfSSL_dtls13_peer_epoch(server_);
  ASSERT_EQ(wolfSSL_update_keys(client_), WOLFSSL_SUCCESS);  // asks for the access point's answer
  readAll(server_, up_);
  ASSERT_NE(wolfSSL_dtls13_has_pending_msg(server_), 0) << "the access point answers";
  ASSERT_TRUE(loseAcknowledgements(down_)) << "the access point acknowledged the update at once";
  readAll(client_, down_);  // the answer
  readAll(server_, up_);

  // A second a turn, while the client's update waits: the client sends it again (as its channel
  // does), the access point's timer fires only while its answer waits.
  int turns = 0;
  for (; turns < 4 && wolfSSL_dtls13_has_pending_msg(client_) != 0; ++turns) {
    (void)wolfSSL_dtls_got_timeout(client_);
    readAll(server_, up_);
    if (wolfSSL_dtls13_has_pending_msg(server_) != 0) (void)wolfSSL_dtls_got_timeout(server_);
    readAll(client_, down_);
    readAll(server_, up_);
  }
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(client_), 0) << "the client's update is still unacknowledged after " << turns << " turns";
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(server_), 0) << "the access point's answer is still unacknowledged";
  EXPECT_EQ(wolfSSL_dtls13_peer_epoch(server_), serverSaw + 1);
  EXPECT_EQ(wolfSSL_dtls13_peer_epoch(client_), clientSaw + 1);

  // Records go on both ways under the new keys, and the next renewal is acknowledged at once.
  ASSERT_NO_FATAL_FAILURE(expectRecordsBothWays());
  ASSERT_EQ(wolfSSL_update_keys(client_), WOLFSSL_SUCCESS);
  settle();
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(client_), 0);
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(server_), 0);
  EXPECT_EQ(wolfSSL_dtls13_peer_epoch(server_), serverSaw + 2);
}

// Renewals that cross (each end's update asks for the other's, neither is an answer) are each
// acknowledged as they arrive, as without the rule.
TEST_F(DtlsUpdateAnswer, CrossingRenewalsAreAcknowledgedAsTheyArrive) {
  wolfSSL_dtls13_set_send_more_acks(server_, 1);
  ASSERT_EQ(wolfSSL_update_keys(client_), WOLFSSL_SUCCESS);
  ASSERT_EQ(wolfSSL_update_keys(server_), WOLFSSL_SUCCESS);
  settle();
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(client_), 0);
  EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(server_), 0);
}

}  // namespace
