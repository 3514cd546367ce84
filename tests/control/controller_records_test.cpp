// The controller's request records: the OAuth form, the connecting body and answer, the policy list.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "control/tolvar_access_policies.h"
#include "control/tolvar_connecting.h"
#include "control/tolvar_interface.h"
#include "control/tolvar_oauth.h"
#include "dataplane/base/config.h"

namespace {

// Values are percent-encoded: "S&=" becomes "S%26%3D", "bob@corp" "bob%40corp", "p&w=+1-2"
// "p%26w%3D%2B1-2" with '-' kept. Only the exact grants "password" and "refresh_token" add their
// own fields; an empty grant or "Password" ends with a bare '&' and carries neither.
TEST(OauthForm, GrantsAndTheirValuesPercentEncoded) {
  struct Case {
    const char* grant;
    const char* expected;
  } cases[] = {
      {"password", "client_id=windows&client_secret=S%26%3D&grant_type=password&username=bob%40corp&password=p%26w%3D%2B1-2"},
      {"refresh_token", "client_id=windows&client_secret=S%26%3D&grant_type=refresh_token&refresh_token=r%2B1"},
      {"", "client_id=windows&client_secret=S%26%3D&grant_type=&"},
      {"Password", "client_id=windows&client_secret=S%26%3D&grant_type=Password&"},
  };
  for (const Case& c : cases) {
    TolvarOauthIF record;
    record.setReqClientId("windows");
    record.setReqClientSecret("S&=");
    record.setReqGrantType(c.grant);
    record.setReqUsername("bob@corp");
    record.setReqPassword("p&w=+1-2");
    record.setReqRefreshToken("r+1");
    EXPECT_EQ(record.genReqBody(), c.expected) << c.grant;
  }
  // A record left at its defaults fixes the headers, the path and the method.
  TolvarOauthIF record;
  EXPECT_EQ(record.genHeaders(), "Content-Type:application/x-www-form-urlencoded\r\nAccept:application/json\r\n");
  EXPECT_EQ(record.getUrl(), "/oauth/token");
  EXPECT_EQ(record.getMethod(), "POST");
}

TEST(OauthForm, TokenAndErrorAnswers) {
  TolvarOauthIF record;
  record.parseResBody(R"({"access_token":"a","token_type":"bearer","refresh_token":"r","expires_in":60,"scope":"s"})");
  EXPECT_EQ(record.getResAccessToken(), "a");
  EXPECT_EQ(record.getResRefreshToken(), "r");
  EXPECT_EQ(record.getResExpiresIn(), 60);
  // Not JSON, not an object, or a member of the wrong type: nothing changes.
  for (const char* bad : {"nope", "[1]", R"({"access_token":"b","expires_in":"soon"})", R"({"access_token":{}})",
                          R"({"access_token":"b","expires_in":3000000000})", R"({"access_token":"b","expires_in":1e300})",
                          R"({"access_token":"b","expires_in":18446744073709551615})"}) {
    // Each bad body is rejected whole: even its string "b" is not taken as the access token when
    // expires_in is text, above 2147483647, 1e300 or 2^64-1.
    record.parseResBody(bad);
    EXPECT_EQ(record.getResAccessToken(), "a") << bad;
    EXPECT_EQ(record.getResExpiresIn(), 60) << bad;
  }
  TolvarOauthIF fresh;
  // A token answer without expires_in sets it to 0.
  fresh.parseResBody(R"({"access_token":"x"})");
  EXPECT_EQ(fresh.getResExpiresIn(), 0);
  // Error answers are read by parseResBody2 into their own fields.
  fresh.parseResBody2(R"({"error":"invalid_grant","error_description":"E002"})");
  EXPECT_EQ(fresh.geterror(), "invalid_grant");
  EXPECT_EQ(fresh.geterror_description(), "E002");
}

TEST(Connecting, BodyComesOutByteForByte) {
  // The transport protocol set here is what makeConnectingRequest records in the shared pop.
  setConfigItem("transport_protocol", const_cast<char*>("tcp"), 0, 0);
  TolvarConnectingIF record = makeConnectingRequest();
  // Members come out in name order, tab-indented with " : " between name and value; the call also
  // fills pop with AES-GCM, no redundancy, the protocol and a FEC source count of 10.
  EXPECT_EQ(record.genReqBody(),
            "{\n\t\"clientType\" : \"windows\",\n\t\"encryption\" : \n\t{\n\t\t\"type\" : \"aes-gcm\"\n\t},\n"
            "\t\"isMtls\" : true,\n\t\"redundancy\" : \n\t{\n\t\t\"type\" : \"disable\"\n\t}\n}\n");
  EXPECT_EQ(pop.encryptionType, static_cast<char>(ENC_AES_GCM));
  EXPECT_EQ(pop.redundancyType, static_cast<char>(RED_NONE));
  EXPECT_EQ(pop.transportProtocol, "tcp");
  EXPECT_EQ(pop.fecSource, 10u);
  EXPECT_EQ(record.genHeaders(), "Content-Type:application/json\r\nAccept:application/json\r\n");
  EXPECT_EQ(record.getMethod(), "PUT");

}

// The redundancy part of each mode: the FEC modes carry both group counts (in name order, after
// the type's place), the others none.
TEST(Connecting, RedundancyPartOfEachMode) {
  const struct {
    const char* type;
    const char* part;
  } cases[] = {
      {"fec", "\t\t\"fecRepair\" : 2,\n\t\t\"fecSource\" : 10,\n\t\t\"type\" : \"fec\"\n"},
      {"kcp+fec", "\t\t\"fecRepair\" : 2,\n\t\t\"fecSource\" : 10,\n\t\t\"type\" : \"kcp+fec\"\n"},
      {"kcp", "\t\t\"type\" : \"kcp\"\n"},
      {"disable", "\t\t\"type\" : \"disable\"\n"},
  };
  // Both FEC counts are set on every case, yet only "fec" and "kcp+fec" write them; the search
  // pins the part between the redundancy header and the body's last two closing lines.
  for (const auto& c : cases) {
    TolvarConnectingIF record = makeConnectingRequest();
    ReqTolvarRedundancy redundancy;
    redundancy.setType(c.type);
    redundancy.setFecSource(10);
    redundancy.setFecRepair(2);
    record.setReqTolvarRedundancy(redundancy);
    const std::string body = record.genReqBody();
    EXPECT_NE(body.find(std::string("\t\"redundancy\" : \n\t{\n") + c.part + "\t}\n}\n"), std::string::npos)
        << c.type << "\n" << body;
  }
}

// Port 70000 does not fit 16 bits, dns2 is a number rather than text, and there is no
// "lastLoginInfo".
const char* kAnswer = R"({"port":70000,"token":"ab","enableAppAcceleration":true,
  "encryption":{"type":"aes-gcm","aesKey":"K","aesIv":"I","aesAad":"A"},
  "tunnel":{"clientIp":"172.29.0.2","netmask":"255.255.255.0","serverIp":"172.29.0.1","dns1":"172.29.0.1","dns2":12},
  "account":{"customerTitle":"T"},"location":{"city":"C"}})";

TEST(Connecting, AnswerFillsTheConnectionRecord) {
  pop = Pop();
  pop.last_city = "stale";
  ASSERT_EQ(negotiateV2(200, kAnswer), 1);
  EXPECT_EQ(pop.transportPort, 4464);  // 70000 modulo 65536
  EXPECT_EQ(std::string(pop.transportToken, 4), std::string("ab\0\0", 4));
  EXPECT_TRUE(pop.enableAppAcceleration);
  EXPECT_EQ(pop.aesKey, "K");
  EXPECT_EQ(pop.dns2, "12");
  EXPECT_EQ(pop.tunnelCidr, "172.29.0.0/24");
  EXPECT_EQ(pop.cur_city, "C");
  EXPECT_EQ(pop.last_city, "");  // no "lastLoginInfo": empty

  // The keys follow the requested type: an "sm4" answer reads no AES keys.
  pop = Pop();
  pop.sm4Key = "kept";
  // Neither key in this answer is taken: aesKey stays empty and sm4Key keeps its value, while the
  // eight-character token is cut to its first four bytes.
  ASSERT_EQ(negotiateV2(200, R"({"token":"abcdefgh","encryption":{"type":"sm4","sm4Key":"S","aesKey":"K"}})"), 1);
  EXPECT_EQ(pop.aesKey, "");
  EXPECT_EQ(pop.sm4Key, "kept");
  EXPECT_EQ(std::string(pop.transportToken, 4), "abcd");
}

TEST(Connecting, MalformedAnswersChangeNoTunnelField) {
  for (const char* bad : {"not json", "[]", R"({"tunnel":"x"})", R"({"port":"1"})", R"({"port":-1})",
                          R"({"enableAppAcceleration":"yes"})", R"({"tunnel":{"clientIp":{}}})",
                          // numbers beyond what the member can hold, or not whole
                          R"({"port":18446744073709551616})", R"({"port":1e300})", R"({"port":-1e300})",
                          R"({"port":80.5})", R"({"enableAppAcceleration":1e300})",
                          R"({"enableAppAcceleration":-1e300})", R"({"enableAppAcceleration":0.5})"}) {
    // pop is seeded before each answer so that a rejected answer, which must return 0, is seen to
    // leave clientIp and transportPort as they were.
    pop = Pop();
    pop.clientIp = "10.0.0.9";
    pop.transportPort = 7;
    EXPECT_EQ(negotiateV2(200, bad), 0) << bad;
    EXPECT_EQ(pop.clientIp, "10.0.0.9") << bad;
    EXPECT_EQ(pop.transportPort, 7) << bad;
  }
}

// Any whole number that fits 64 bits, signed or unsigned and in exponent form too, is taken modulo
// 65536 for the port: 2^64-1 gives 65535, 2^63 gives 0, 4e4 gives 40000; the flag is true for any
// nonzero value, -1 included.
TEST(Connecting, WholeNumbersUpTo64BitsAreReadAsTheirMember) {
  struct Case {
    const char* answer;
    uint16_t port;
    bool acceleration;
  } cases[] = {
      {R"({"port":18446744073709551615,"enableAppAcceleration":18446744073709551615})", 65535, true},
      {R"({"port":1e19,"enableAppAcceleration":1e19})", 0, true},  // 10^19 modulo 65536 is 0
      {R"({"port":9223372036854775808,"enableAppAcceleration":-9223372036854775808})", 0, true},
      {R"({"port":443,"enableAppAcceleration":0})", 443, false},
      {R"({"port":4e4,"enableAppAcceleration":-1})", 40000, true},
  };
  for (const Case& c : cases) {
    pop = Pop();
    // Seeding the flag with the opposite value proves each answer writes it.
    pop.enableAppAcceleration = !c.acceleration;
    ASSERT_EQ(negotiateV2(200, c.answer), 1) << c.answer;
    EXPECT_EQ(pop.transportPort, c.port) << c.answer;
    EXPECT_EQ(pop.enableAppAcceleration, c.acceleration) << c.answer;
  }
}

// Six entries give four policies: 7 is no object and a cidr of {} is no text, so both are dropped;
// missing or empty ports read as "1-65535", a numeric 443 as "443", and a missing protocol as
// empty text.
TEST(AccessPolicies, ListFromTheAnswer) {
  TolvarAccessPoliciesIF record;
  EXPECT_EQ(record.genHeaders(), "Accept:application/json\r\n");
  EXPECT_EQ(record.getMethod(), "GET");
  record.parseResBody(R"([{"cidr":"10.0.0.0/8","protocol":"tcp"},{"cidr":"10.1.0.0/16","protocol":"udp","ports":""},
    {"cidr":"10.2.0.0/16","protocol":"udp","ports":"53"},{"cidr":{},"protocol":"tcp"},7,{"cidr":"1.2.3.4/32","ports":443}])");
  const auto& list = record.getResTolvarAccessPolicies();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]->getPorts(), "1-65535");
  EXPECT_EQ(list[1]->getPorts(), "1-65535");
  EXPECT_EQ(list[2]->getPorts(), "53");
  EXPECT_EQ(list[3]->getPorts(), "443");
  EXPECT_EQ(list[3]->getAProtocol(), "");
  // An empty list, an object or text that is not JSON gives no policies.
  for (const char* empty : {"[]", "{}", "nope"}) {
    TolvarAccessPoliciesIF other;
    other.parseResBody(empty);
    EXPECT_TRUE(other.getResTolvarAccessPolicies().empty()) << empty;
  }
}

}  // namespace
