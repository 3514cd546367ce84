/*
 * Dotted text maps to host-order integers with the first number in the top byte; the CIDR helpers
 * are built from ipv4_to_int, prefix_to_int and netmask_to_prefix.
 */
#include "dataplane/base/ipv4.h"

#include <cstdlib>
#include <vector>

#include "dataplane/base/text_utils.h"

namespace {
std::string dotted(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}
}  // namespace

std::string int_to_ipv4(uint32_t v) { return dotted(v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff); }

std::string int_to_ipv4_2(uint32_t v) { return dotted(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24); }

uint32_t ipv4_to_int(std::string ipv4) {
  std::vector<std::string> parts;
  if (strSplit(ipv4, parts, ".") != 4) return 0;
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v += static_cast<uint32_t>(std::atoi(parts[k].c_str())) << (24 - 8 * k);
  return v;
}

uint32_t prefix_to_int(std::string prefix) {
  if (prefix == "0") return 0;
  // The modulo keeps the shift below 32, where a shift is undefined: "24" shifts by 8 to
  // 0xffffff00 and "32" by 0 to all ones. "0" would also give a shift of 0, so it is handled
  // above.
  unsigned shift = static_cast<unsigned>(32 - std::atoi(prefix.c_str())) % 32;
  return 0xffffffffu << shift;
}

int netmask_to_prefix(std::string netmask) {
  uint32_t mask = ipv4_to_int(netmask);
  int shifts = 0;
  while (mask != 0 && shifts < 32) {
    mask <<= 1;
    ++shifts;
  }
  return shifts;
}

void cidr_to_network_netmask(std::string cidr, uint32_t& network, uint32_t& netmask) {
  network = 0;
  netmask = 0;
  std::vector<std::string> parts;
  if (strSplit(cidr, parts, "/") != 2 || !isIpv4(parts[0]) || !isInteger(parts[1])) return;
  int n = std::atoi(parts[1].c_str());
  if (n < 1 || n > 32) return;
  netmask = prefix_to_int(parts[1]);
  network = netmask & ipv4_to_int(parts[0]);
}

std::string ip_netmask_to_cidr(std::string ip, std::string netmask) {
  return int_to_ipv4(ipv4_to_int(ip) & ipv4_to_int(netmask)) + "/" + std::to_string(netmask_to_prefix(netmask));
}
