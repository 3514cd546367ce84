// The load balancer's list of an enterprise's access points (edges), and the first authentication
// on the first of them.
#pragma once

#include <string>
#include <vector>

#include "access/res_slb_provider_edge.h"
#include "control/restful_client.h"

inline constexpr int kSlbPort = 18443;
// How long one load balancer is given to answer.
inline constexpr int kSlbTimeoutMs = 5000;

class SlbProviderEdgesIF : public REST_IF {
 public:
  SlbProviderEdgesIF();
  virtual ~SlbProviderEdgesIF();
  SlbProviderEdgesIF(const SlbProviderEdgesIF&) = delete;
  SlbProviderEdgesIF& operator=(const SlbProviderEdgesIF&) = delete;

  std::string genHeaders() override { return "Accept:" + heaAccept + "\r\n"; }
  // Appends one edge per element of the answer's array. Elements that are not objects, and edges
  // whose address is not an IPv4 literal or whose domains are not host names, are left out: they
  // end up in knock addresses and request URLs.
  void parseResBody(const std::string& body) override;
  const std::vector<ResSlbProviderEdge*>& getResSlbProviderEdges() const { return resSlbProviderEdges; }

 private:
  std::vector<ResSlbProviderEdge*> resSlbProviderEdges;
};

// The request head the load balancer receives for `record`: the request line, Host, Content-Length,
// the record's header lines and the client's user agent, then the blank line. The method word is
// "GET" without a body and "POST" with one, replaced by the record's own method when that is
// neither.
std::string slbRequestHead(REST_IF& record, const std::string& body);

// Runs the record over HTTPS (HTTP/1.1); one attempt more while it fails, up to its retry count.
// True when a stop cut it short (no further attempt then).
bool callSlbIF(REST_IF& record);
bool callSlbIF(REST_IF& record, int& attempt);

// Asks the load balancer at `address` for the enterprise's edges and keeps them as the access-point
// candidates; on the password tab authenticates on the first. Returns REST_SUCCESS, REST_VERCODE,
// REST_SECRET_CODE_ERROR (the first edge failed), REST_MSG (SMS tab: candidates collected) or
// REST_TIMEOUT (no answer, or no edges).
int authPopVector(std::string& address, std::string customer);
// The same, with the tab given: `collectOnly` for the SMS tab.
int authPopVector(std::string& address, const std::string& customer, bool collectOnly);

// True for a DNS host name made of letters, digits and hyphens between dots.
bool isHostName(const std::string& name);
