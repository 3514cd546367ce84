/*
 * Unit checks for the data plane's helpers: MD5 hex digests, big-endian packing of integers, IPv4
 * conversions between text, integers, masks and CIDR, pattern checks, token splitting and KMP
 * search. Each test pins the result on edge inputs: malformed text yielding zero, empty tokens,
 * zero bytes and empty patterns.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/byte_order.h"
#include "dataplane/base/digest.h"
#include "dataplane/base/ipv4.h"
#include "dataplane/base/text_utils.h"

namespace {

TEST(Digest, Md5OfKnownTexts) {
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5("abc"));
  EXPECT_EQ("93b885adfe0da089cdf634904fd59f71", md5(std::string("\0", 1)));  // zero bytes count
}

TEST(ByteOrder, BigEndianRoundTrips) {
  char b[4];
  uint32_to_bytes(0x0a000001u, b);
  // Most significant byte first: 0x0a000001 packs to the bytes 0a 00 00 01.
  EXPECT_EQ(0, std::memcmp(b, "\x0a\x00\x00\x01", 4));
  EXPECT_EQ(0x0a000001u, bytes_to_uint32(b));
  // Every byte here is above 0x7f, so the round trip shows that values held in the char buffer
  // come back unchanged.
  uint32_to_bytes(0xfffefdfcu, b);
  EXPECT_EQ(0xfffefdfcu, bytes_to_uint32(b));
  uint16_to_bytes(0xbeef, b);
  EXPECT_EQ(0, std::memcmp(b, "\xbe\xef", 2));
  EXPECT_EQ(0xbeef, bytes_to_uint16(b));
}

TEST(Ipv4, IntegerAndTextConversions) {
  EXPECT_EQ("10.0.0.1", int_to_ipv4(0x0a000001u));
  // The second form prints the bytes in the reverse order, so 0x0a000001 reads 1.0.0.10.
  EXPECT_EQ("1.0.0.10", int_to_ipv4_2(0x0a000001u));
  EXPECT_EQ(0x0a000001u, ipv4_to_int("10.0.0.1"));
  // Three parts or five parts both yield 0.
  EXPECT_EQ(0u, ipv4_to_int("10.0.1"));
  EXPECT_EQ(0u, ipv4_to_int("10.0.0.1.5"));
  EXPECT_EQ(ipv4_to_int("10.0.0.1"), ipv4_to_int("10..0.0.1"));  // empty parts are skipped
}

TEST(Ipv4, MasksAndPrefixes) {
  EXPECT_EQ(0u, prefix_to_int("0"));
  EXPECT_EQ(0xffffffffu, prefix_to_int("32"));
  EXPECT_EQ(0xffffff00u, prefix_to_int("24"));
  EXPECT_EQ(24, netmask_to_prefix("255.255.255.0"));
  EXPECT_EQ(0, netmask_to_prefix("0.0.0.0"));
  EXPECT_EQ(24, netmask_to_prefix("255.0.255.0"));
  EXPECT_EQ(32, netmask_to_prefix("255.255.255.255"));
  EXPECT_EQ("192.168.10.0/24", ip_netmask_to_cidr("192.168.10.77", "255.255.255.0"));
}

TEST(Ipv4, CidrParsing) {
  struct Case {
    const char* cidr;
    uint32_t network, netmask;
  } cases[] = {
      {"10.1.2.3/24", 0x0a010200u, 0xffffff00u}, {"10.1.2.3/32", 0x0a010203u, 0xffffffffu},
      {"10.1.2.3/1", 0x00000000u, 0x80000000u},  {"10.1.2.3/0", 0, 0},
      {"10.1.2.3/33", 0, 0},                      {"10.1.2.3", 0, 0},
      {"0.1.2.3/8", 0, 0},                        {"10.1.2.3/x", 0, 0},
      {"10.1.2.3/24/1", 0, 0},
  };
  for (const Case& c : cases) {
    // Starting at 1 shows the function writes both outputs, including the zeros for rejected
    // input.
    uint32_t network = 1, netmask = 1;
    cidr_to_network_netmask(c.cidr, network, netmask);
    EXPECT_EQ(c.network, network) << c.cidr;
    EXPECT_EQ(c.netmask, netmask) << c.cidr;
  }
}

TEST(TextUtils, PatternChecks) {
  // Accepted first octets run from 1 to 223; a leading zero, an octet above 255, three parts and a
  // trailing blank are refused.
  for (const char* ok : {"1.0.0.0", "223.255.255.255", "10.0.0.1", "192.168.1.254"}) EXPECT_TRUE(isIpv4(ok)) << ok;
  for (const char* bad : {"0.1.2.3", "224.0.0.1", "01.2.3.4", "1.2.3.256", "1.2.3", "1.2.3.4 ", ""})
    EXPECT_FALSE(isIpv4(bad)) << bad;
  EXPECT_TRUE(isInteger("0123"));
  EXPECT_FALSE(isInteger(""));
  EXPECT_FALSE(isInteger("-1"));
  EXPECT_FALSE(isInteger("1a"));
}

TEST(TextUtils, SplitSkipsEmptyTokens) {
  // v starts non-empty to show that strSplit clears it before filling.
  std::vector<std::string> v{"stale"};
  EXPECT_EQ(2, strSplit(",a,,b,", v, ","));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), v);
  EXPECT_EQ(0, strSplit(",,,", v, ","));
  EXPECT_TRUE(v.empty());
  // Each character of the delimiter string splits on its own.
  EXPECT_EQ(3, strSplit("a/b.c", v, "/."));
  EXPECT_EQ(1, strSplit(std::string("ab\0cd", 5), v, ","));  // stops at a zero byte
  EXPECT_EQ("ab", v[0]);
}

TEST(TextUtils, KmpFindsFirstOccurrence) {
  const std::string text = "abcabcabd";
  EXPECT_EQ(0, kmp(text.data(), text.size(), "abc", 3));
  // The first full fit is at index 3, after the attempt from index 0 fails on its last character.
  EXPECT_EQ(3, kmp(text.data(), text.size(), "abcabd", 6));
  EXPECT_EQ(6, kmp(text.data(), text.size(), "abd", 3));
  EXPECT_EQ(-1, kmp(text.data(), text.size(), "abdx", 4));  // only a prefix ends the text
  EXPECT_EQ(0, kmp(text.data(), text.size(), "", 0));
  const std::string answer = "{\"ips\":[\"1.2.3.4\"],\"host\":\"x\"}";
  // The key starts at index 1, just after the opening brace.
  EXPECT_EQ(1, kmp(answer.data(), answer.size(), "\"ips\":[", 7));
}

}  // namespace
