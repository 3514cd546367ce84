// The routes of a running connection: the host route to the access point through the default
// gateway, and the access policy's networks through the tunnel interface.
#pragma once

#include <string>
#include <vector>

#include "dataplane/routes/route_netlink.h"

// Installed tunnel routes, in installation order (owned).
extern std::vector<TunnelRoute*> currentRouteVector;
// Installed host route to the access point; null until the first update (owned).
extern RouteInfo* pop_route;

// Installs the host route and the given routes; adopts the entries of routeVector (the caller
// keeps the vector itself). Uses pop.popIp and the tunnel interface's name.
int updateTunnelRoute(std::vector<TunnelRoute*>* routeVector);
// Appends a copy of each installed tunnel route.
void get_currentRouteVector(std::vector<TunnelRoute>& curTunelRoute);

// The tunnel interface the routes go through: the name the TUN device got, else the setting
// "tun_name", else the built-in default.
std::string tunnel_interface_name();

// At the connection's end: removes the host route to the access point and forgets the tunnel
// routes (they went with the tunnel interface).
void clearTunnelRoutes();
