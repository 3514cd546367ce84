// Datagram batching of the DTLS channel: records written while a batch of writes is open are held
// and leave together when it ends, in one system call, cut by the kernel where it can. Each record
// stays its own datagram.
#pragma once

#include <sys/socket.h>

#include "dataplane/channel/channel_socket.h"

// Sends one record of an established datagram session, as the session's send callback does: held
// while a batch is open (the held ones leave first when they fill the batch), else sent at once
// with any held before it. Returns sz when sent or held, or a WOLFSSL_CBIO_ERR_* code (want-write
// keeps the held ones for the retry).
int channelSendDatagram(ChannelSocket* io, const char* buf, int sz);
// Sends every held datagram: 0 when none is left, WOLFSSL_CBIO_ERR_WANT_WRITE when the socket is
// full (the rest stay held). A datagram the network refuses is lost, as any datagram may be.
// Errors that say the path refuses datagrams for now (no route, a firewall's refusal, no buffers)
// mark the socket's sends as failing until one succeeds (send_failure.h); only errors that say the
// path cannot segment (EIO, EINVAL, EMSGSIZE of a segmented message) turn segmentation off, for the
// session, with one log line.
int channelSendHeldDatagrams(ChannelSocket* io);
int channelSendHeldDatagramsLocked(ChannelSocket* io);  // the same, sendMutex already held
// The end of a batch, in two steps. Under both sslMutex and sendMutex: moves the held datagrams to
// the socket's sending box (no copy; returns how many), leaving none held. Then, under sendMutex
// alone: sends the moved ones as channelSendHeldDatagrams does (WOLFSSL_CBIO_ERR_WANT_WRITE: the
// rest stay in the box for the next call).
int channelMoveHeldDatagrams(ChannelSocket* io);
int channelSendMovedDatagrams(ChannelSocket* io);

// The system call that sends a batch of messages, sendmmsg unless a test puts a stand-in in its
// place (null restores it).
using DatagramSendCall = int (*)(int sock, mmsghdr* msgs, unsigned int n, int flags);
void channelSetDatagramSendCall(DatagramSendCall call);

// Socket buffers of the DTLS channel: a burst of full-size datagrams at line rate must not be
// dropped while the channel reader or the send worker waits for its turn on a busy machine.
inline constexpr int kDatagramSocketBuffer = 4 << 20;
// Sizes both buffers of a datagram socket (beyond the system's default limit where allowed).
void channelSizeDatagramBuffers(int sock);
