// The wolfSSL I/O callbacks of both channels (the context's ChannelSocket is theirs): during the
// handshake they wait, bounded by its deadline and woken by a stop; afterwards they never block.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

struct ChannelSocket;

int channelIoRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx);
int channelIoSend(WOLFSSL* ssl, char* buf, int sz, void* ctx);
// Sends what a batch of writes held (datagrams or stream bytes): 0 once all have left,
// WOLFSSL_CBIO_ERR_WANT_WRITE when the socket is full (the rest stay held), or an error code.
int channelSendHeld(ChannelSocket* io);
