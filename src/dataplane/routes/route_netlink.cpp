/*
 * Builds rtnetlink route requests in fixed-size NetlinkRequest buffers, appending attributes with
 * rtattr_add, and sends them without waiting for an acknowledgement. get_pop_route sends a dump
 * request, gathers every reply datagram into one heap buffer with readNetLinkSock, then
 * find_default_route takes gateway and interface from the main table's first IPv4 default route.
 * add_pop_route and delete_pop_route install or remove the /32 host route to the access point
 * through that gateway. add_route installs each policy route on the tunnel interface;
 * installedParts splits a default route into two /1 halves first.
 */
#include "dataplane/routes/route_netlink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/ipv4.h"

// get_pop_route post-increments this, so readNetLinkSock receives the already advanced value;
// replies are never matched against it.
int msgSeq = 0;

namespace {

constexpr int kAlign = 4;
// Netlink pads every message and attribute to 4 bytes: align4(13) = (13 + 3) & ~3 = 16, and
// align4(16) stays 16.
constexpr int align4(int len) { return (len + kAlign - 1) & ~(kAlign - 1); }

// Dotted text into an attribute's address; an unparsable text leaves zero bytes.
_inet_addr parseAddress(const char* text) {
  _inet_addr addr{};
  addr.family = AF_INET;
  // bitlen 32 makes addAddress copy 32 / 8 = 4 address bytes into the attribute.
  addr.bitlen = 32;
  ::inet_pton(AF_INET, text, addr.data);
  return addr;
}

void startRouteRequest(NetlinkRequest* req, uint16_t type, uint16_t flags, uint8_t dstLen) {
  // Clearing the whole request, attribute area included, leaves zero bytes in the padding that
  // rtattr_add skips over.
  std::memset(req, 0, sizeof *req);
  // The message starts as header plus rtmsg (16 + 12 = 28 bytes); attributes follow.
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req->n.nlmsg_type = type;
  req->n.nlmsg_flags = flags;
  req->r.rtm_family = AF_INET;
  req->r.rtm_dst_len = dstLen;
  req->r.rtm_src_len = 0;
  req->r.rtm_tos = 0;
  // Main table, static protocol, universe scope and unicast type; find_default_route reads this
  // same main table.
  req->r.rtm_table = RT_TABLE_MAIN;
  req->r.rtm_protocol = RTPROT_STATIC;
  req->r.rtm_scope = RT_SCOPE_UNIVERSE;
  req->r.rtm_type = RTN_UNICAST;
  req->r.rtm_flags = 0;
}

void addAddress(NetlinkRequest* req, int type, const char* text) {
  _inet_addr addr = parseAddress(text);
  // The return of rtattr_add is ignored; the 4096-byte attribute area holds the few 8-byte
  // attributes these requests add.
  rtattr_add(&req->n, kNetlinkRequestSize, type, addr.data, addr.bitlen / 8);
}

// Only nlmsg_len bytes go out, not the whole 4124-byte struct.
ssize_t sendRequest(int sock, const NetlinkRequest& req) { return ::send(sock, &req, req.n.nlmsg_len, 0); }

// Whether a datagram holds NLMSG_DONE among its messages: netlink may put it behind the last
// entries of a dump instead of sending it alone.
bool holdsDone(const char* data, int len) {
  int offset = 0;
  while (len - offset >= static_cast<int>(sizeof(nlmsghdr))) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(data + offset);
    // A header too short or running past the datagram stops the scan as "no DONE".
    if (h->nlmsg_len < sizeof(nlmsghdr) || static_cast<int>(h->nlmsg_len) > len - offset) return false;
    if (h->nlmsg_type == NLMSG_DONE) return true;
    offset += align4(static_cast<int>(h->nlmsg_len));
  }
  return false;
}

}  // namespace

int rtattr_add(nlmsghdr* n, int maxlen, int type, void* data, int alen) {
  const int attrLen = RTA_LENGTH(alen);  // alen + 4
  // Example: a 28-byte message plus a 4-byte address gives attrLen 8 and newLen 28 + 8 = 36;
  // RTA_OIF then brings it to 44.
  const int newLen = align4(static_cast<int>(n->nlmsg_len)) + align4(attrLen);
  // Checked before anything is written, so a refused attribute leaves the message as it was.
  if (alen < 0 || newLen > maxlen) return -1;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(n) + align4(static_cast<int>(n->nlmsg_len)));
  attr->rta_type = static_cast<unsigned short>(type);
  attr->rta_len = static_cast<unsigned short>(attrLen);
  if (alen > 0) std::memcpy(RTA_DATA(attr), data, static_cast<size_t>(alen));
  // The stored length is the padded one, so the next attribute starts aligned.
  n->nlmsg_len = static_cast<uint32_t>(newLen);
  return 0;
}

void build_route_dump_request(NetlinkRequest* req, int seq, int pid) {
  // With rtmsg zeroed, the family is AF_UNSPEC and the kernel dumps routes of all families;
  // find_default_route keeps only AF_INET.
  std::memset(req, 0, sizeof *req);
  req->n.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req->n.nlmsg_type = RTM_GETROUTE;
  req->n.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req->n.nlmsg_seq = static_cast<uint32_t>(seq);
  req->n.nlmsg_pid = static_cast<uint32_t>(pid);
}

void build_pop_route_request(NetlinkRequest* req, const RouteInfo* routeInfo, bool add) {
  if (add) {
    // CREATE with EXCL creates only: an existing route with the same key is not replaced.
    startRouteRequest(req, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_EXCL | NLM_F_CREATE, 32);
  } else {
    // The delete names the same destination, gateway and interface the add used, taken from the
    // stored RouteInfo.
    startRouteRequest(req, RTM_DELROUTE, NLM_F_REQUEST, 32);
  }
  addAddress(req, RTA_DST, routeInfo->dst_ip);
  // A default route through a point-to-point device has no gateway: the host route then names only
  // the device (a gateway of 0.0.0.0 would be refused).
  if (routeInfo->gateway[0] != '\0') addAddress(req, RTA_GATEWAY, routeInfo->gateway);
  // Copied to a local because rtattr_add takes a non-const pointer; the kernel reads a 4-byte
  // interface index.
  unsigned int oif = routeInfo->if_index;
  rtattr_add(&req->n, kNetlinkRequestSize, RTA_OIF, &oif, sizeof oif);
}

void build_tunnel_route_request(NetlinkRequest* req, const TunnelRoute* route, unsigned int if_idx) {
  startRouteRequest(req, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_EXCL | NLM_F_CREATE, route->prefix);
  char dst[sizeof route->dst_ip + 1] = {};
  std::memcpy(dst, route->dst_ip, sizeof route->dst_ip);  // the field need not end in a NUL
  addAddress(req, RTA_DST, dst);
  rtattr_add(&req->n, kNetlinkRequestSize, RTA_OIF, &if_idx, sizeof if_idx);
}

bool find_default_route(const char* buf, int len, RouteInfo* routeInfo) {
  int offset = 0;
  while (len - offset >= static_cast<int>(sizeof(nlmsghdr))) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf + offset);
    const int msgLen = static_cast<int>(h->nlmsg_len);
    // A broken length ends the walk; later messages in the buffer are not trusted.
    if (msgLen < static_cast<int>(sizeof(nlmsghdr)) || msgLen > len - offset) break;
    // The offset moves on before any filter, so each continue reaches the next message.
    offset += align4(msgLen);
    // Skips NLMSG_DONE, errors and messages too short to hold an rtmsg.
    if (h->nlmsg_type != RTM_NEWROUTE || msgLen < static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)))) continue;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_family != AF_INET || r->rtm_table != RT_TABLE_MAIN) continue;

    const char* attrs = reinterpret_cast<const char*>(r) + sizeof(rtmsg);
    int room = msgLen - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
    bool hasOif = false, hasGateway = false;
    uint32_t oif = 0, gateway = 0;
    int at = 0;
    while (room - at >= static_cast<int>(sizeof(rtattr))) {
      const auto* a = reinterpret_cast<const rtattr*>(attrs + at);
      // An attribute shorter than its header or running past the message ends this message's
      // attribute walk.
      if (a->rta_len < sizeof(rtattr) || a->rta_len > room - at) break;
      const int dataLen = a->rta_len - static_cast<int>(RTA_LENGTH(0));
      if (a->rta_type == RTA_OIF && dataLen >= 4) {
        std::memcpy(&oif, RTA_DATA(a), 4);
        hasOif = true;
      } else if (a->rta_type == RTA_GATEWAY && dataLen >= 4) {
        std::memcpy(&gateway, RTA_DATA(a), 4);
        hasGateway = true;
      }
      at += align4(a->rta_len);
    }
    // Attributes are read first, but only a route with destination length 0 (a default route) is
    // used.
    if (r->rtm_dst_len != 0) continue;
    // The first default route wins.
    routeInfo->if_index = hasOif ? oif : kNoInterface;
    // Cleared first so a gateway from an earlier lookup does not survive a default route that has
    // none.
    std::memset(routeInfo->gateway, 0, sizeof routeInfo->gateway);
    if (hasGateway) {
      std::string text = int_to_ipv4_2(gateway);
      // Copying at most size - 1 bytes into the zeroed field keeps it NUL-terminated.
      std::strncpy(routeInfo->gateway, text.c_str(), sizeof routeInfo->gateway - 1);
    }
    return true;
  }
  return false;
}

int readNetLinkSock(int sockFd, char* bufPtr, int /*seqNum*/, int /*pId*/) {
  int kept = 0;
  for (;;) {
    const size_t room = kRouteDumpBufferSize - static_cast<size_t>(kept);
    // Less room than one header left means the dump outgrew the buffer: fail.
    if (room < sizeof(nlmsghdr)) return -1;
    // MSG_TRUNC makes recv report the datagram's full length, so a dump that does not fit fails
    // instead of being cut silently.
    ssize_t n = ::recv(sockFd, bufPtr + kept, room, MSG_TRUNC);
    // With MSG_TRUNC, n above room marks a datagram cut short.
    if (n < 0 || static_cast<size_t>(n) > room) return -1;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
    const auto* h = reinterpret_cast<const nlmsghdr*>(bufPtr + kept);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > static_cast<uint32_t>(n)) return -1;
    if (h->nlmsg_type == NLMSG_ERROR) return -1;
    // A DONE at the start of a datagram ends the read without adding its bytes.
    if (h->nlmsg_type == NLMSG_DONE) break;
    const bool multi = (h->nlmsg_flags & NLM_F_MULTI) != 0;
    // Example: datagrams of 8000, 8000 and a lone 20-byte DONE return kept = 16000.
    const bool done = holdsDone(bufPtr + kept, static_cast<int>(n));
    kept += static_cast<int>(n);
    // A reply that is not multipart, or a datagram that already holds DONE, is complete.
    if (!multi || done) break;
  }
  return kept;
}

void get_pop_route(int sock, RouteInfo* new_pop_route) {
  // The zeroed 1 MiB buffer first holds the 4124-byte request, then the reply overwrites it.
  std::unique_ptr<char[]> buf(new char[kRouteDumpBufferSize]());
  auto* req = reinterpret_cast<NetlinkRequest*>(buf.get());
  build_route_dump_request(req, msgSeq++, ::getpid());
  if (::send(sock, req, req->n.nlmsg_len, 0) < 0) {
    if (logger) logger->error("send read route request failed!");
    return;
  }
  int len = readNetLinkSock(sock, buf.get(), msgSeq, ::getpid());
  if (len < 0) {
    if (logger) logger->error("recv route data failed!");
    return;
  }
  // The return is ignored: with no default route, new_pop_route keeps the values the caller set.
  find_default_route(buf.get(), len, new_pop_route);
}

int add_pop_route(int sock, RouteInfo* routeInfo) {
  NetlinkRequest req;
  build_pop_route_request(&req, routeInfo, true);
  // Returns the bytes sent, or -1; the kernel's verdict is not read.
  return static_cast<int>(sendRequest(sock, req));
}

int delete_pop_route(int sock, RouteInfo* routeInfo) {
  NetlinkRequest req;
  build_pop_route_request(&req, routeInfo, false);
  return static_cast<int>(sendRequest(sock, req));
}

std::vector<TunnelRoute> installedParts(const TunnelRoute& route) {
  // A route with a nonzero prefix is installed as it is.
  if (route.prefix != 0) return {route};
  // The default route through the tunnel goes in as its two halves: more specific than the
  // system's own default route, which stays as it is, so the host route to the access point (and
  // the tunnel's own packets with it) keeps its path.
  TunnelRoute low{}, high{};
  std::strncpy(low.dst_ip, "0.0.0.0", sizeof low.dst_ip - 1);
  std::strncpy(high.dst_ip, "128.0.0.0", sizeof high.dst_ip - 1);
  low.prefix = high.prefix = 1;
  return {low, high};
}

void add_route(int sock, std::vector<TunnelRoute*>* routeVector, unsigned int if_idx) {
  for (TunnelRoute* route : *routeVector) {
    // Each part is a separate request; a failed send is logged and the loop goes on.
    for (const TunnelRoute& part : installedParts(*route)) {
      NetlinkRequest req;
      build_tunnel_route_request(&req, &part, if_idx);
      int status = static_cast<int>(sendRequest(sock, req));
      if (logger) logger->info("add_route status = :%d, sock fd = %d", status, sock);
    }
  }
}
