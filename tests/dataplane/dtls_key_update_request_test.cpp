// Key updates of the library the client is built with, between two DTLS 1.3 sessions joined in
// memory: one sent by wolfSSL_update_keys_ex(ssl, 0) carries update_not_requested and the peer renews
// nothing in answer, while one that asks for the peer's (wolfSSL_update_keys, what a peer on the stock
// library sends) is still answered. wolfSSL_dtls13_peer_epoch moves on as the peer's update is read,
// before any record under its new keys: what tells a reader that the peer's renewal is unfinished.
#include <string>

#include "dtls_session_pair.h"

namespace {

using dtls_pair::Way;

class DtlsKeyUpdateRequest : public dtls_pair::DtlsSessionPair {};

TEST_F(DtlsKeyUpdateRequest, OnlyAnUpdateThatAsksForAnAnswerIsAnswered) {
  const struct {
    const char* name;
    bool clientStarts;
    int requestPeer;
  } cases[] = {
      {"the client's, asking for none", true, 0},
      {"the access point's, asking for none", false, 0},
      {"the access point's, asking for an answer", false, 1},
      {"the client's, asking for an answer", true, 1},
      {"the client's again, asking for none", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WOLFSSL* starter = c.clientStarts ? client_ : server_;
    WOLFSSL* other = c.clientStarts ? server_ : client_;
    Way& toOther = c.clientStarts ? up_ : down_;
    const unsigned long long starterSaw = wolfSSL_dtls13_peer_epoch(starter);
    const unsigned long long otherSaw = wolfSSL_dtls13_peer_epoch(other);

    ASSERT_EQ(wolfSSL_update_keys_ex(starter, c.requestPeer), WOLFSSL_SUCCESS);
    int asked = -1;
    ASSERT_EQ(wolfSSL_key_update_response(starter, &asked), 0);
    EXPECT_EQ(asked, c.requestPeer);  // what the update carries
    EXPECT_NE(wolfSSL_dtls13_has_pending_msg(starter), 0);

    // The other end reads the update: the starter's new epoch is its newest at once, and it sends an
    // update of its own only when asked.
    readAll(other, toOther);
    EXPECT_EQ(wolfSSL_dtls13_peer_epoch(other), otherSaw + 1);
    EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(other) != 0, c.requestPeer != 0);

    settle();
    EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(starter), 0);
    EXPECT_EQ(wolfSSL_dtls13_has_pending_msg(other), 0);
    EXPECT_EQ(wolfSSL_dtls13_peer_epoch(starter), starterSaw + (c.requestPeer != 0 ? 1 : 0));
    EXPECT_EQ(wolfSSL_dtls13_peer_epoch(other), otherSaw + 1);

    // Records go on both ways under the new keys.
    ASSERT_NO_FATAL_FAILURE(expectRecordsBothWays());
  }
}

}  // namespace
