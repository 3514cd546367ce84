// The wolfSSL I/O callbacks of both channels (the context's ChannelSocket is theirs): during the
// handshake they wait, bounded by its deadline and woken by a stop; afterwards they never block.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

int channelIoRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx);
int channelIoSend(WOLFSSL* ssl, char* buf, int sz, void* ctx);
