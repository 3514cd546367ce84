// Route requests on a NETLINK_ROUTE socket: building the messages, reading a route dump and finding
// the default route in it. The requests are sent without asking for an acknowledgement.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// One route of the access policy, through the tunnel interface.
struct TunnelRoute {
  char dst_ip[16];  // dotted network address, NUL-padded
  uint8_t prefix;
};

// The host route to the access point, through the machine's default gateway.
struct RouteInfo {
  char dst_ip[16];        // dotted access point address
  uint8_t dst_len;        // 32
  char gateway[16];       // dotted default gateway; empty when the default route has none
  unsigned int if_index;  // the default route's output interface; kNoInterface until found
};

inline constexpr unsigned int kNoInterface = 0xFFFFFFFFu;

// A request: header, route message, room for attributes.
struct NetlinkRequest {
  nlmsghdr n;
  rtmsg r;
  char buf[4096];
};
inline constexpr int kNetlinkRequestSize = sizeof(NetlinkRequest);  // 4124

// An address on its way into an attribute: bitlen / 8 bytes of data are used.
struct _inet_addr {
  char family;
  char bitlen;
  unsigned char data[16];
};

// Sequence number of the next route dump.
extern int msgSeq;

// The route dump is read into one buffer of this size; a larger dump fails.
inline constexpr size_t kRouteDumpBufferSize = 1048576;

// Appends one attribute at the aligned end of the message; -1 (message unchanged) when the new
// length would pass maxlen.
int rtattr_add(nlmsghdr* n, int maxlen, int type, void* data, int alen);

// Message builders (the request is overwritten).
void build_route_dump_request(NetlinkRequest* req, int seq, int pid);
void build_pop_route_request(NetlinkRequest* req, const RouteInfo* routeInfo, bool add);
void build_tunnel_route_request(NetlinkRequest* req, const TunnelRoute* route, unsigned int if_idx);

// Walks a dump and fills gateway and if_index from the first IPv4 default route of the main table.
// Returns true when one was found.
bool find_default_route(const char* buf, int len, RouteInfo* routeInfo);

// Reads a route dump into bufPtr (kRouteDumpBufferSize bytes). Returns the bytes kept, or -1.
int readNetLinkSock(int sockFd, char* bufPtr, int seqNum, int pId);

// Asks the kernel for its routes and fills gateway and if_index from the default route.
void get_pop_route(int sock, RouteInfo* new_pop_route);
// Send the host route add / delete and one tunnel route add per entry; results of send are logged
// for the tunnel routes only.
int add_pop_route(int sock, RouteInfo* routeInfo);
int delete_pop_route(int sock, RouteInfo* routeInfo);
// The routes the kernel gets for one tunnel route: the route itself, or for the default route
// (prefix 0) its two halves 0.0.0.0/1 and 128.0.0.0/1.
std::vector<TunnelRoute> installedParts(const TunnelRoute& route);
void add_route(int sock, std::vector<TunnelRoute*>* routeVector, unsigned int if_idx);
