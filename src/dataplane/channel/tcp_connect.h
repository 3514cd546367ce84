// The TCP connection under the TLS channel.
#pragma once

#include <netinet/in.h>

#include "dataplane/channel/channel_socket.h"

// Connects a TCP socket with a bounded wait that a stop of io cuts short. Returns the descriptor
// (non-blocking) or -1.
int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io);
