// Route messages as they go to the kernel, and reading and walking a route dump (no kernel needed:
// dumps are fed through a datagram socket pair).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/routes/route_netlink.h"

namespace {

uint32_t addressBytes(const char* dotted) {
  uint32_t v = 0;
  ::inet_pton(AF_INET, dotted, &v);
  return v;
}

// Attributes of a built request, in order: (type, data).
std::vector<std::pair<int, std::string>> attributes(const NetlinkRequest& req) {
  std::vector<std::pair<int, std::string>> out;
  int room = static_cast<int>(req.n.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
  const char* at = req.buf;
  while (room >= static_cast<int>(sizeof(rtattr))) {
    const auto* a = reinterpret_cast<const rtattr*>(at);
    out.emplace_back(a->rta_type, std::string(static_cast<const char*>(RTA_DATA(a)), a->rta_len - 4));
    room -= RTA_ALIGN(a->rta_len);
    at += RTA_ALIGN(a->rta_len);
  }
  return out;
}

std::string bytes(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

void expectRouteFields(const rtmsg& r, int dstLen) {
  EXPECT_EQ(r.rtm_family, AF_INET);
  EXPECT_EQ(r.rtm_dst_len, dstLen);
  EXPECT_EQ(r.rtm_src_len, 0);
  EXPECT_EQ(r.rtm_tos, 0);
  EXPECT_EQ(r.rtm_table, 254);
  EXPECT_EQ(r.rtm_protocol, 4);
  EXPECT_EQ(r.rtm_scope, 0);
  EXPECT_EQ(r.rtm_type, 1);
  EXPECT_EQ(r.rtm_flags, 0u);
}

TEST(RouteMessages, EachRequestHasItsTypeFlagsLengthAndAttributes) {
  static_assert(sizeof(NetlinkRequest) == 4124);

  NetlinkRequest dump;
  build_route_dump_request(&dump, 7, 4321);
  // 28 bytes is the 16-byte netlink header plus the 12-byte rtmsg, so the dump request carries no
  // attributes.
  EXPECT_EQ(dump.n.nlmsg_len, 28u);
  EXPECT_EQ(dump.n.nlmsg_type, 26);
  EXPECT_EQ(dump.n.nlmsg_flags, 0x301);
  EXPECT_EQ(dump.n.nlmsg_seq, 7u);
  EXPECT_EQ(dump.n.nlmsg_pid, 4321u);
  rtmsg zero{};
  // The dump request leaves the whole rtmsg body zeroed, so it names no family, table or
  // destination.
  EXPECT_EQ(std::memcmp(&dump.r, &zero, sizeof zero), 0);

  RouteInfo host{};
  std::strcpy(host.dst_ip, "203.0.113.9");
  host.dst_len = 32;
  std::strcpy(host.gateway, "192.168.1.1");
  host.if_index = 3;
  // Adding and deleting build the same body; only the message type and the flags differ between
  // the two passes.
  for (bool add : {true, false}) {
    NetlinkRequest req;
    build_pop_route_request(&req, &host, add);
    // 52 is 28 plus three attributes of 8 bytes each (a 4-byte rtattr header and a 4-byte value,
    // already aligned).
    EXPECT_EQ(req.n.nlmsg_len, 52u);
    EXPECT_EQ(req.n.nlmsg_type, add ? 24 : 25);
    EXPECT_EQ(req.n.nlmsg_flags, add ? 0x601 : 0x001);
    expectRouteFields(req.r, 32);
    auto attrs = attributes(req);
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0], std::make_pair(1, bytes(addressBytes("203.0.113.9"))));
    EXPECT_EQ(attrs[1], std::make_pair(5, bytes(addressBytes("192.168.1.1"))));
    EXPECT_EQ(attrs[2], std::make_pair(4, bytes(3)));
  }

  TunnelRoute net{};
  std::strcpy(net.dst_ip, "10.8.0.0");
  net.prefix = 16;
  NetlinkRequest tunnel;
  build_tunnel_route_request(&tunnel, &net, 12);
  // 44 is 28 plus two 8-byte attributes: the tunnel route carries a destination and the interface
  // index passed in, with no gateway.
  EXPECT_EQ(tunnel.n.nlmsg_len, 44u);
  EXPECT_EQ(tunnel.n.nlmsg_type, 24);
  EXPECT_EQ(tunnel.n.nlmsg_flags, 0x601);
  expectRouteFields(tunnel.r, 16);
  auto attrs = attributes(tunnel);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], std::make_pair(1, bytes(addressBytes("10.8.0.0"))));
  EXPECT_EQ(attrs[1], std::make_pair(4, bytes(12)));
}

// The default route through the tunnel reaches the kernel as its two halves, which leave the
// system's default route in place; any other route goes as it is.
TEST(RouteMessages, DefaultRouteGoesInAsItsTwoHalves) {
  auto texts = [](const TunnelRoute& route) {
    std::vector<std::string> out;
    for (const TunnelRoute& part : installedParts(route)) out.push_back(std::string(part.dst_ip) + "/" + std::to_string(part.prefix));
    return out;
  };
  TunnelRoute all{};
  std::strcpy(all.dst_ip, "0.0.0.0");
  all.prefix = 0;
  // A /0 prefix is replaced by two /1 routes that cover the same addresses.
  EXPECT_EQ(texts(all), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  TunnelRoute net{};
  std::strcpy(net.dst_ip, "10.201.0.0");
  net.prefix = 16;
  EXPECT_EQ(texts(net), std::vector<std::string>{"10.201.0.0/16"});
}

TEST(RouteMessages, HostRouteWithoutGatewayNamesOnlyTheDevice) {
  RouteInfo host{};
  std::strcpy(host.dst_ip, "203.0.113.9");
  host.dst_len = 32;
  host.if_index = 5;
  NetlinkRequest req;
  build_pop_route_request(&req, &host, true);
  auto attrs = attributes(req);
  // The gateway string stays zeroed here, and the request then carries only the destination and
  // the interface.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].first, RTA_DST);
  EXPECT_EQ(attrs[1].first, RTA_OIF);
}

TEST(RouteMessages, AttributesAreAlignedAndTheLimitIsKept) {
  NetlinkRequest req{};
  req.n.nlmsg_len = 30;  // unaligned end: the attribute starts at 32
  char three[3] = {1, 2, 3};
  ASSERT_EQ(rtattr_add(&req.n, 4124, 9, three, 3), 0);
  EXPECT_EQ(req.n.nlmsg_len, 40u);  // 32 + (3 + 4 rounded up to 8)
  // The attribute is read back at byte 32 of the request, where the unaligned length of 30 was
  // rounded up to.
  const auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<char*>(&req) + 32);
  // rta_len keeps the unpadded 7 (4 header plus 3 data), while nlmsg_len grows by the aligned 8.
  EXPECT_EQ(a->rta_len, 7);
  EXPECT_EQ(a->rta_type, 9);

  req.n.nlmsg_len = 4120;
  uint32_t four = 1;
  EXPECT_EQ(rtattr_add(&req.n, 4124, 4, &four, 4), -1);  // 4120 + 8 > 4124
  // A refused attribute leaves the message length as it was.
  EXPECT_EQ(req.n.nlmsg_len, 4120u);
  req.n.nlmsg_len = 4116;
  // 4116 + 8 lands exactly on the 4124 limit, so a message that fills the limit exactly is still
  // accepted.
  EXPECT_EQ(rtattr_add(&req.n, 4124, 4, &four, 4), 0);
  EXPECT_EQ(req.n.nlmsg_len, 4124u);
}

// A route dump message as the kernel writes it.
std::string routeMessage(uint8_t family, uint8_t table, uint8_t dstLen, const char* gateway, int oif,
                         uint16_t type = RTM_NEWROUTE, uint16_t flags = NLM_F_MULTI) {
  // The rtmsg starts zeroed; fields not set below, such as the scope and the type, stay 0.
  std::string body(sizeof(rtmsg), '\0');
  auto* r = reinterpret_cast<rtmsg*>(body.data());
  r->rtm_family = family;
  r->rtm_table = table;
  r->rtm_dst_len = dstLen;
  auto attr = [&](int t, uint32_t v) {
    // rta_len 8 is the 4-byte header plus the 4-byte value; it is already a multiple of 4, so no
    // padding follows.
    rtattr a{8, static_cast<unsigned short>(t)};
    body.append(reinterpret_cast<const char*>(&a), sizeof a);
    body.append(reinterpret_cast<const char*>(&v), 4);
  };
  // The table goes in both the rtmsg field and an attribute, so a reader may take it from either.
  attr(RTA_TABLE, table);
  // Only routes with a non-zero prefix length get a destination, and it is always the same
  // network.
  if (dstLen != 0) attr(RTA_DST, addressBytes("10.1.0.0"));
  if (gateway) attr(RTA_GATEWAY, addressBytes(gateway));
  // A negative oif leaves out the interface attribute.
  if (oif >= 0) attr(RTA_OIF, static_cast<uint32_t>(oif));
  nlmsghdr h{};
  // Every part (12-byte rtmsg, 8-byte attributes) is a multiple of 4, so the length needs no
  // trailing padding.
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + body.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
}

std::string doneMessage() {
  nlmsghdr h{};
  // The done message carries a 4-byte zero payload after its header.
  h.nlmsg_len = NLMSG_LENGTH(4);
  h.nlmsg_type = NLMSG_DONE;
  h.nlmsg_flags = NLM_F_MULTI;
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + std::string(4, '\0');
}

RouteInfo emptyInfo() {
  RouteInfo info{};
  // kNoInterface marks the index as unset, so a check can tell a route that was never found from
  // one on interface 0.
  info.if_index = kNoInterface;
  return info;
}

TEST(RouteDump, FirstIpv4DefaultRouteOfTheMainTableWins) {
  struct Case {
    const char* name;
    std::string dump;
    bool found;
    const char* gateway;
    unsigned int ifIndex;
  };
  const Case cases[] = {
      {"skips other families, tables and non-default routes",
       routeMessage(AF_INET6, 254, 0, "1.1.1.1", 9) + routeMessage(AF_INET, 255, 0, "2.2.2.2", 8) +
           routeMessage(AF_INET, 254, 16, "3.3.3.3", 7) + routeMessage(AF_INET, 254, 0, "192.168.7.1", 2) +
           routeMessage(AF_INET, 254, 0, "192.168.9.1", 4),
       true, "192.168.7.1", 2},
      {"default route without a gateway", routeMessage(AF_INET, 254, 0, nullptr, 6), true, "", 6},
      {"no default route", routeMessage(AF_INET, 254, 24, "3.3.3.3", 7) + doneMessage(), false, "", kNoInterface},
      {"a message longer than the dump ends the walk",
       routeMessage(AF_INET, 254, 0, "4.4.4.4", 3).substr(0, 30), false, "", kNoInterface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteInfo info = emptyInfo();
    // For the cut-off case, 30 bytes hold less than the header's stated length, so the walk stops
    // without a match.
    EXPECT_EQ(find_default_route(c.dump.data(), static_cast<int>(c.dump.size()), &info), c.found);
    // When nothing is found the gateway stays empty and the index stays kNoInterface, so a failed
    // walk leaves the output untouched.
    EXPECT_STREQ(info.gateway, c.gateway);
    EXPECT_EQ(info.if_index, c.ifIndex);
  }
}

// Feeds datagrams through a socket pair and reads them back as a dump.
class DumpReader : public testing::Test {
 protected:
  // Datagram sockets keep message boundaries, so each feed arrives as one receive, the way netlink
  // delivers a dump.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void feed(const std::string& datagram) {
    ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  // Each read fills buf_ from the start, so find_default_route below can walk buf_ directly.
  int read() { return readNetLinkSock(fds_[0], buf_.data(), 1, ::getpid()); }

  int fds_[2];
  std::vector<char> buf_ = std::vector<char>(kRouteDumpBufferSize);
};

TEST_F(DumpReader, KeepsMultipartDatagramsUntilDone) {
  std::string a = routeMessage(AF_INET, 254, 24, "3.3.3.3", 7);
  std::string b = routeMessage(AF_INET, 254, 0, "192.168.7.1", 2);
  feed(a);
  feed(b);
  feed(doneMessage());
  // The count covers only the two route datagrams; the separate done datagram ends the read
  // without adding its bytes.
  ASSERT_EQ(read(), static_cast<int>(a.size() + b.size()));
  RouteInfo info = emptyInfo();
  // Both datagrams end up back to back in buf_, and the walk over them finds the default route in
  // the second one.
  EXPECT_TRUE(find_default_route(buf_.data(), static_cast<int>(a.size() + b.size()), &info));
  EXPECT_STREQ(info.gateway, "192.168.7.1");
}

TEST_F(DumpReader, DoneBehindTheLastRoutesInOneDatagramEndsTheRead) {
  // Netlink may put the end of a dump in the same datagram as the last entries; waiting for
  // another datagram would block the update for ever.
  std::string last = routeMessage(AF_INET, 254, 0, "192.168.7.1", 2) + doneMessage();
  feed(last);
  // Here the count includes the done message, because it shares its datagram with the route.
  EXPECT_EQ(read(), static_cast<int>(last.size()));
}

TEST_F(DumpReader, SinglePartReplyEndsTheRead) {
  // With flags 0 the reply is not multipart, so this one datagram ends the read.
  std::string one = routeMessage(AF_INET, 254, 0, "192.168.7.1", 2, RTM_NEWROUTE, 0);
  feed(one);
  EXPECT_EQ(read(), static_cast<int>(one.size()));
}

TEST_F(DumpReader, ErrorsAndDamagedHeadersFail) {
  const std::string damaged[] = {
      routeMessage(AF_INET, 254, 0, "1.1.1.1", 1, NLMSG_ERROR, 0),
      std::string(10, '\0'),                                       // shorter than a header
      routeMessage(AF_INET, 254, 0, "1.1.1.1", 1).substr(0, 20),  // header claims more than arrived
  };
  // Each damaged datagram fails its own read, so the next feed is taken by the next call: an error
  // message, a datagram shorter than a header, and a header claiming more bytes than arrived.
  for (const std::string& d : damaged) {
    feed(d);
    EXPECT_EQ(read(), -1);
  }
}

}  // namespace
