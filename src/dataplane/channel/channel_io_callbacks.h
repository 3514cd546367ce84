// The wolfSSL I/O callbacks of both channels (the context's ChannelSocket is theirs): during the
// handshake they wait, bounded by its deadline and woken by a stop; afterwards they never block.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

struct ChannelSocket;

int channelIoRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx);
int channelIoSend(WOLFSSL* ssl, char* buf, int sz, void* ctx);
// The end of a batch of writes, entered with the socket's sslMutex held, which it releases: what
// the batch held (datagrams or stream bytes) moves to the sending side under both locks, and leaves
// under sendMutex alone, the session free meanwhile for the reader. A full socket is waited for
// until the channel stops, which drops what is left. A datagram session with a sender thread hands
// the batch to it instead (datagram_sender.h).
void channelEndBatch(ChannelSocket* io);
