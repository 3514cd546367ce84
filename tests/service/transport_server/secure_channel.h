// The access point's end of the secure channel: DTLS 1.3 (--proto udp) or TLS 1.3 (--proto tcp)
// with the test PKI, a client certificate from the test CA required.
#pragma once

#include <atomic>
#include <string>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "transport_server/options.h"

// The context: the server's certificate and key (--cert/--key, else the PKI's), the PKI's CA; over
// DTLS the datagram I/O callbacks (dtls_io.h). Null when they cannot be loaded.
WOLFSSL_CTX* makeContext(const Options& opt);

// Runs the handshake on a non-blocking socket within 10 s (or until quitting). False on failure
// (recorded: "handshake_failed").
bool handshake(WOLFSSL* ssl, int sock, bool datagram, const std::atomic<bool>& quitting);

// The library's code and text for a failed call's result.
std::string errorText(WOLFSSL* ssl, int rc);
