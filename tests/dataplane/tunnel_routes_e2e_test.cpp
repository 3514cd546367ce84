// Routes installed over netlink inside a network namespace of the test: the host route to the
// access point through the namespace's default gateway, and the policy's networks through the TUN
// interface.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"
#include "dataplane/routes/tunnel_routes.h"
#include "dataplane/tun/tun_device.h"
#include "support/netns.h"

namespace {

std::vector<TunnelRoute*>* routeList(std::initializer_list<std::pair<const char*, int>> routes) {
  auto* list = new std::vector<TunnelRoute*>;
  for (const auto& [dst, prefix] : routes) {
    auto* r = new TunnelRoute{};
    std::strncpy(r->dst_ip, dst, sizeof r->dst_ip - 1);
    r->prefix = static_cast<uint8_t>(prefix);
    list->push_back(r);
  }
  return list;
}

bool has(const std::string& table, const std::string& line) { return table.find(line) != std::string::npos; }

// A client namespace whose default route leads through a veth to a gateway namespace, with the
// TUN interface up in the client namespace.
class TunnelRoutes : public testing::Test {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    client_ = std::make_unique<edge_test::NetNs>();
    gateway_ = std::make_unique<edge_test::NetNs>();
    edge_test::connectVeth(*client_, "192.168.50.2/24", *gateway_, "192.168.50.1/24", "uplink", "downlink");
    client_->execOk({"ip", "route", "add", "default", "via", "192.168.50.1"});
    // Installed records of an earlier test in this process belong to a namespace that is gone.
    delete pop_route;
    pop_route = nullptr;
    pop.clientIp = "10.66.0.2";
    pop.netmask = "255.255.255.0";
    pop.serverIp = "10.66.0.1";
    pop.popIp = "198.51.100.7";
    setConfigItem("tun_name", const_cast<char*>("tun_ybex"), 0, 0);
    int up = 0;
    edge_test::runInNetNs(*client_, [&] { up = init_tun(); });
    ASSERT_EQ(up, 1);
  }
  void TearDown() override {
    if (fd_tun >= 0) ::close(fd_tun);
    fd_tun = -1;
  }
  void update(std::vector<TunnelRoute*>* list) {
    edge_test::runInNetNs(*client_, [&] { updateTunnelRoute(list); });
    delete list;  // the entries now belong to the installed list
  }
  std::string routes() { return client_->execOk({"ip", "-4", "route", "show", "table", "main"}); }
  std::vector<std::string> installed() {
    std::vector<TunnelRoute> copy;
    get_currentRouteVector(copy);
    std::vector<std::string> out;
    for (const auto& r : copy) out.push_back(std::string(r.dst_ip) + "/" + std::to_string(r.prefix));
    return out;
  }

  std::unique_ptr<edge_test::NetNs> client_, gateway_;
};

TEST_F(TunnelRoutes, InstallsTheHostRouteAndThePolicyNetworksAndReadsThemBack) {
  update(routeList({{"10.8.0.0", 16}, {"172.20.1.0", 24}, {"10.8.0.0", 16}}));
  std::string table = routes();
  EXPECT_TRUE(has(table, "198.51.100.7 via 192.168.50.1 dev uplink proto static")) << table;
  EXPECT_TRUE(has(table, "10.8.0.0/16 dev tun_ybex proto static")) << table;
  EXPECT_TRUE(has(table, "172.20.1.0/24 dev tun_ybex proto static")) << table;
  // Duplicates are sent again (and refused by the kernel) but recorded as given.
  EXPECT_EQ(installed(), (std::vector<std::string>{"10.8.0.0/16", "172.20.1.0/24", "10.8.0.0/16"}));

  // A later list without a network: nothing is deleted in the kernel, the copy follows the list.
  update(routeList({{"10.8.0.0", 16}}));
  table = routes();
  EXPECT_TRUE(has(table, "172.20.1.0/24 dev tun_ybex proto static")) << table;
  EXPECT_EQ(installed(), (std::vector<std::string>{"10.8.0.0/16"}));

  // An empty list: the host route stays, the installed list empties.
  update(routeList({}));
  EXPECT_TRUE(has(routes(), "198.51.100.7 via 192.168.50.1"));
  EXPECT_TRUE(installed().empty());
}

TEST_F(TunnelRoutes, HostRouteFollowsTheAccessPointAndTheDefaultGateway) {
  update(routeList({{"10.8.0.0", 16}}));
  ASSERT_TRUE(has(routes(), "198.51.100.7 via 192.168.50.1 dev uplink"));

  // Reconnection to another access point through the same gateway: its own traffic must not
  // enter the tunnel either.
  pop.popIp = "198.51.100.8";
  update(routeList({{"10.8.0.0", 16}}));
  std::string table = routes();
  EXPECT_TRUE(has(table, "198.51.100.8 via 192.168.50.1 dev uplink proto static")) << table;
  EXPECT_FALSE(has(table, "198.51.100.7 ")) << table;

  // The default route moves to another gateway.
  client_->execOk({"ip", "route", "replace", "default", "via", "192.168.50.3"});
  update(routeList({{"10.8.0.0", 16}}));
  table = routes();
  EXPECT_TRUE(has(table, "198.51.100.8 via 192.168.50.3 dev uplink proto static")) << table;
  EXPECT_FALSE(has(table, "198.51.100.8 via 192.168.50.1")) << table;
}

TEST_F(TunnelRoutes, WithoutDefaultRouteOrTunnelTheListIsStillRecorded) {
  client_->execOk({"ip", "route", "del", "default"});
  update(routeList({{"10.9.0.0", 16}}));
  std::string table = routes();
  EXPECT_FALSE(has(table, "198.51.100.7")) << table;
  EXPECT_TRUE(has(table, "10.9.0.0/16 dev tun_ybex proto static")) << table;

  // The tunnel interface gone: its routes go with it, and a new list is refused by the kernel but
  // recorded.
  ::close(fd_tun);
  fd_tun = -1;
  update(routeList({{"10.10.0.0", 16}}));
  table = routes();
  EXPECT_FALSE(has(table, "10.9.0.0/16")) << table;
  EXPECT_FALSE(has(table, "10.10.0.0/16")) << table;
  EXPECT_EQ(installed(), (std::vector<std::string>{"10.10.0.0/16"}));
}

}  // namespace
