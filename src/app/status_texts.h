// The texts of the route, access-control and network-status pages.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/route_netlink.h"

// "10.8.0.0/16".
QString routeText(const TunnelRoute& route);
// The one bits of the mask counted from bit 31 down to the first zero bit.
int prefixFromNetmask(uint32_t netmask);
// "a.b.c.d/prefix" of a rule's network.
QString ruleCidrText(const PacketFilterRule2& rule);
// "ALL", "ICMP", "TCP", "UDP" or "UNKNOW_<number>".
QString protocolName(uint8_t protocol);
// The port cell: no item for a rule without ranges, else its text (possibly empty).
std::optional<QString> portCellText(const PacketFilterRule2& rule);
// "35 ms" / "2.5 %"; a latency of -1 (no measurement) reads "0 ms" and "0 %".
QString latencyText(int latency);
QString lossText(int latency, float loss);
