// Client-certificate bundles: a PKCS#12 blob into the PEM key and certificate the channels load.
#pragma once

#include <memory>
#include <vector>

#include "access/channel_identity.h"

// Loads OpenSSL's "legacy" and "default" providers once per process, so bundles in the old RC2
// form still open (here and in libcurl, which shares the default library context).
void ensureCryptoProviders();

// Appends the RSA private key (traditional PKCS#1 PEM) and the certificate PEM to `out` and returns
// 1; returns 0 and leaves `out` unchanged when the bundle cannot be read, the password is wrong, the
// key is not RSA, the certificate is missing or a PEM text exceeds 5000 bytes.
int parseP12(void* data, int len, const char* password, std::vector<std::shared_ptr<TransportBuffer>>& out);
