// Datagram batching of the DTLS channel: records written while more wait in the send queue are
// held and leave together, in one system call, cut by the kernel where it can.
#pragma once

#include "dataplane/channel_socket.h"

// Sends one record of an established datagram session, as the session's send callback does: held
// back while more records are queued, else sent together with those held. Returns sz when sent or
// held, or a WOLFSSL_CBIO_ERR_* code (want-write keeps the held ones for the retry).
int channelSendDatagram(ChannelSocket* io, const char* buf, int sz);

// Socket buffers of the DTLS channel: a burst of full-size datagrams at line rate must not be
// dropped while the channel reader or the send worker waits for its turn on a busy machine.
inline constexpr int kDatagramSocketBuffer = 4 << 20;
// Sizes both buffers of a datagram socket (beyond the system's default limit where allowed).
void channelSizeDatagramBuffers(int sock);
