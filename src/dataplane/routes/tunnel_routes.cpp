#include "dataplane/routes/tunnel_routes.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"
#include "dataplane/tun/tun_device.h"

std::vector<TunnelRoute*> currentRouteVector;
RouteInfo* pop_route = nullptr;

namespace {

std::mutex routeListMutex;

// The installed records live until the process ends; release them then (declared after the
// globals, so it runs before they are destroyed).
struct ReleaseAtExit {
  ~ReleaseAtExit() {
    std::lock_guard lock(routeListMutex);  // the last update may have run on another thread
    for (TunnelRoute* route : currentRouteVector) delete route;
    currentRouteVector.clear();
    delete pop_route;
    pop_route = nullptr;
  }
} releaseAtExit;

bool sameHostRoute(const RouteInfo& a, const RouteInfo& b) {
  // The destination counts too: after a reconnection to another access point its address needs
  // its own host route, or the tunnel's traffic to it would enter the tunnel.
  return std::strcmp(a.dst_ip, b.dst_ip) == 0 && std::strcmp(a.gateway, b.gateway) == 0 &&
         a.if_index == b.if_index;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string tunnel_interface_name() {
  std::string name = tun_device_name();
  if (name.empty()) name = configString("tun_name", tun_name);
  if (name.empty()) name = tun_name;
  return name;
}

int updateTunnelRoute(std::vector<TunnelRoute*>* routeVector) {
  Socket sock;
  if (sock.fd() < 0) {
    if (logger) logger->error("Failed to open netlink socket");
    return -1;
  }

  auto* fresh = new RouteInfo{};
  std::strncpy(fresh->dst_ip, pop.popIp.c_str(), sizeof fresh->dst_ip - 1);
  fresh->dst_len = 32;
  fresh->if_index = kNoInterface;
  get_pop_route(sock.fd(), fresh);

  if (pop_route == nullptr) {
    add_pop_route(sock.fd(), fresh);
    pop_route = fresh;
  } else if (!sameHostRoute(*pop_route, *fresh)) {
    delete_pop_route(sock.fd(), pop_route);
    delete pop_route;
    add_pop_route(sock.fd(), fresh);
    pop_route = fresh;
  } else {
    delete fresh;
  }

  const unsigned int ifIndex = ::if_nametoindex(tunnel_interface_name().c_str());

  std::lock_guard lock(routeListMutex);
  for (TunnelRoute* route : currentRouteVector) delete route;
  currentRouteVector.clear();
  if (routeVector != nullptr) {
    add_route(sock.fd(), routeVector, ifIndex);
    currentRouteVector.assign(routeVector->begin(), routeVector->end());
  }
  return 0;
}

void get_currentRouteVector(std::vector<TunnelRoute>& curTunelRoute) {
  std::lock_guard lock(routeListMutex);
  for (const TunnelRoute* route : currentRouteVector) curTunelRoute.push_back(*route);
}

void clearTunnelRoutes() {
  std::lock_guard lock(routeListMutex);
  for (TunnelRoute* route : currentRouteVector) delete route;
  currentRouteVector.clear();
  if (pop_route == nullptr) return;
  Socket sock;
  if (sock.fd() >= 0) delete_pop_route(sock.fd(), pop_route);
  delete pop_route;
  pop_route = nullptr;
}
