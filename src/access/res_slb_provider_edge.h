// One access point as the load balancer offers it.
#pragma once

#include <cstdint>
#include <string>

// Plain record of one access point: the access worker reads its knock address, SDP port, source
// address and domain.
class ResSlbProviderEdge {
 public:
  const std::string& getIp() const { return ip; }
  void setIp(const std::string& v) { ip = v; }
  uint16_t getPort() const { return port; }
  void setPort(uint16_t v) { port = v; }
  // Returns a non-const reference, so a caller can change the stored SDP port through it.
  uint16_t& getSdpPort() { return sdp_port; }
  void setSdpPort(uint16_t v) { sdp_port = v; }
  const std::string& getSrcIpAddr() const { return srcIpAddr; }
  void setSrcIp(const std::string& v) { srcIpAddr = v; }
  const std::string& getDomain() const { return domain; }
  void setDomain(const std::string& v) { domain = v; }
  const std::string& getMtlsDomain() const { return mtls_domain; }
  void setMtlsDomain(const std::string& v) { mtls_domain = v; }

 private:
  std::string ip;
  uint16_t port = 0;
  uint16_t sdp_port = 0;
  std::string srcIpAddr;
  std::string domain;
  std::string mtls_domain;
};
