/*
 * Turns tunnel routes, packet-filter rules and link measurements into display text: addresses with
 * prefix lengths, protocol names, port cells, latency and loss.
 */
#include "app/status_texts.h"

#include <cstring>

QString routeText(const TunnelRoute& route) {
  // strnlen stops at the array's end, so an address filling the whole buffer without a terminator
  // is still read within bounds.
  const QString address = QString::fromLatin1(route.dst_ip, static_cast<int>(strnlen(route.dst_ip, sizeof route.dst_ip)));
  return address + QLatin1Char('/') + QString::number(route.prefix);
}

int prefixFromNetmask(uint32_t netmask) {
  int bits = 0;
  // Counts only the leading run of one bits: 0xFFFFFF00 gives 24, and 0 gives 0.
  for (int bit = 31; bit >= 0 && (netmask >> bit & 1U); --bit) ++bits;
  return bits;
}

QString ruleCidrText(const PacketFilterRule2& rule) {
  return QStringLiteral("%1.%2.%3.%4/%5")
      .arg(rule.ip >> 24 & 0xff)
      .arg(rule.ip >> 16 & 0xff)
      .arg(rule.ip >> 8 & 0xff)
      .arg(rule.ip & 0xff)
      .arg(prefixFromNetmask(rule.netmask));
}

QString protocolName(uint8_t protocol) {
  switch (protocol) {
    case 0: return QStringLiteral("ALL");
    case 1: return QStringLiteral("ICMP");
    case 6: return QStringLiteral("TCP");
    case 17: return QStringLiteral("UDP");
    default: return QStringLiteral("UNKNOW_") + QString::number(protocol);
  }
}

std::optional<QString> portCellText(const PacketFilterRule2& rule) {
  // No port entries gives no value; several entries, or protocol 0, give an empty string. One
  // range prints 80,80 as "80" and 80,90 as "80,90".
  if (rule.portFilterRuleSize == 0) return std::nullopt;
  if (rule.portFilterRuleSize != 1 || rule.transportProtocol == 0) return QString();
  const QString low = QString::number(rule.ports[0]);
  const QString high = QString::number(rule.ports[1]);
  return low == high ? low : low + QLatin1Char(',') + high;
}

QString latencyText(int latency) {
  return (latency == -1 ? QStringLiteral("0") : QString::number(latency)) + QStringLiteral(" ms");
}

QString lossText(int latency, float loss) {
  // A latency of -1 shows the loss as "0 %" too, whatever its value.
  return (latency == -1 ? QStringLiteral("0") : QString::number(static_cast<double>(loss), 'f', 1)) + QStringLiteral(" %");
}
