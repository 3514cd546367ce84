// The sending keys' hard ceiling, against an access point whose acknowledgements and answers never
// arrive: the client's renewals are never finished, so its first keys would carry the tunnel for ever. Once
// they reach their ceiling (records or age, lowered here) no further record goes out and the
// connection ends with its own reason; a renewal that waited long is said once before.
#include <chrono>
#include <cstdint>
#include <string>

#include "support/udp_stream.h"
#include "tunnel_e2e_fixture.h"

namespace {

using namespace edge_test::tunnel;
using edge_test::UdpStream;

class KeyCeiling : public TunnelTest {
 protected:
  KeyCeiling() : TunnelTest("udp") {}

  // Connected, the access point's acknowledgements and key updates lost from now on, and the client's
  // bounds set.
  void connectWithRenewalsUnanswered(uint64_t renewRecords, uint64_t renewMs, uint64_t ceilingRecords, uint64_t ceilingMs) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_NO_FATAL_FAILURE(connect());
    Json::Value mute = cmd("drop_renewal_messages");
    mute["on"] = true;
    ASSERT_TRUE(server_process_->command(mute));
    Json::Value limits = cmd("key_update_limits");
    limits["records"] = static_cast<Json::UInt64>(renewRecords);
    limits["ms"] = static_cast<Json::UInt64>(renewMs);
    limits["ceiling_records"] = static_cast<Json::UInt64>(ceilingRecords);
    limits["ceiling_ms"] = static_cast<Json::UInt64>(ceilingMs);
    ASSERT_TRUE(driver_->command(limits));
  }

  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

constexpr int kKeyLimitClose = 0x1007;

// By records: an uplink of 1000 records a second, a renewal due every 1000, the ceiling 3000. The
// access point reads no more than the ceiling's records under the first keys, and the connection
// ends with the key limit's reason, named in the log.
TEST_F(KeyCeiling, ASendingKeyThatReachesItsRecordCeilingUnrenewedEndsTheConnection) {
  constexpr uint64_t kCeiling = 3000;
  ASSERT_NO_FATAL_FAILURE(connectWithRenewalsUnanswered(1000, 0, kCeiling, 0));
  UdpStream up(*client_, *server_, kServerTunIp, 17001);
  up.start(1000, 200);
  const Json::Value closed = waitEvent(*driver_, "closed", 1, 30s);
  up.stop();
  ASSERT_FALSE(closed.isNull()) << driver_->output();
  EXPECT_EQ(closed["code"].asInt(), kKeyLimitClose) << driver_->output();
  const std::string out = driver_->output();
  EXPECT_EQ(occurrences(out, "the sending key reached its limit"), 1u) << out;
  const Json::Value ap = serverStats();
  EXPECT_GT(ap["records_in"].asUInt64(), kCeiling / 2) << server_process_->output();
  EXPECT_LE(ap["records_in"].asUInt64(), kCeiling) << server_process_->output();
}

// By age: a renewal due every second over an idle tunnel (pings only), the ceiling 8 s. The renewal
// that waits is said once after 5 s, and the connection ends at the ceiling with the same reason.
TEST_F(KeyCeiling, ASendingKeyThatReachesItsAgeCeilingUnrenewedEndsTheConnectionAfterItsWaitIsSaid) {
  ASSERT_NO_FATAL_FAILURE(connectWithRenewalsUnanswered(0, 1000, 0, 8000));
  const auto start = std::chrono::steady_clock::now();
  const Json::Value closed = waitEvent(*driver_, "closed", 1, 30s);
  const auto after = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(closed.isNull()) << driver_->output();
  EXPECT_EQ(closed["code"].asInt(), kKeyLimitClose) << driver_->output();
  EXPECT_GE(after, 6s) << "the ceiling came before its age";
  const std::string out = driver_->output();
  EXPECT_EQ(occurrences(out, "a renewal of the sending keys has waited"), 1u) << out;
  EXPECT_EQ(occurrences(out, "the sending key reached its limit"), 1u) << out;
}

}  // namespace
