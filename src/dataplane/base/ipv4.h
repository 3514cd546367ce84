// Conversions between dotted IPv4 text, host-order integers, prefix lengths and netmasks.
#pragma once

#include <cstdint>
#include <string>

std::string int_to_ipv4(uint32_t intIPv4);
// For an address taken from the kernel in network byte order.
std::string int_to_ipv4_2(uint32_t intIPv4);
// 0 unless the text has exactly four dotted numbers; no range check.
uint32_t ipv4_to_int(std::string ipv4);
uint32_t prefix_to_int(std::string prefix);
int netmask_to_prefix(std::string netmask);
// Both 0 when the text is not a valid address/prefix with a prefix of 1 to 32.
void cidr_to_network_netmask(std::string cidr, uint32_t& network, uint32_t& netmask);
std::string ip_netmask_to_cidr(std::string ip, std::string netmask);
