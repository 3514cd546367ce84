/*
 * Sets up the access point's side of the secure channel: makeContext builds the server context
 * from the options, handshake drives wolfSSL_accept on a non-blocking socket until it succeeds,
 * fails or runs out of time, and errorText turns a failed call's result into the text that is
 * recorded.
 */
#include "transport_server/secure_channel.h"

#include <poll.h>

#include <cstdint>

#include <json/json.h>

#include "support/line_protocol.h"
#include "transport_server/dtls_io.h"
#include "transport_server/now_ms.h"

using edge_test::line::recordEvent;

WOLFSSL_CTX* makeContext(const Options& opt) {
  WOLFSSL_CTX* ctx =
      wolfSSL_CTX_new(opt.proto == "udp" ? wolfDTLSv1_3_server_method() : wolfTLSv1_3_server_method());
  if (ctx == nullptr) return nullptr;
  // --cert and --key replace the PKI's files; the CA always comes from the PKI.
  const std::string cert = opt.cert.empty() ? opt.pki + "/server.crt" : opt.cert;
  const std::string key = opt.key.empty() ? opt.pki + "/server.key" : opt.key;
  const std::string ca = opt.pki + "/ca.crt";
  if (wolfSSL_CTX_use_certificate_file(ctx, cert.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
      wolfSSL_CTX_use_PrivateKey_file(ctx, key.c_str(), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
      wolfSSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != WOLFSSL_SUCCESS) {
    wolfSSL_CTX_free(ctx);
    return nullptr;
  }
  // A client that presents no certificate, or one the CA does not verify, fails the handshake.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER | WOLFSSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (opt.proto == "udp") {
    // Over DTLS the datagram callbacks replace the library's own socket I/O.
    wolfSSL_CTX_SetIORecv(ctx, udpRecv);
    wolfSSL_CTX_SetIOSend(ctx, udpSend);
  }
  return ctx;
}

bool handshake(WOLFSSL* ssl, int sock, bool datagram, const std::atomic<bool>& quitting) {
  // Measured on the steady clock, so a change of wall-clock time does not move the deadline.
  const uint64_t deadline = nowMs() + 10000;
  for (;;) {
    const int rc = wolfSSL_accept(ssl);
    if (rc == WOLFSSL_SUCCESS) return true;
    const int err = wolfSSL_get_error(ssl, rc);
    // Only "would block" continues the handshake; an error, the deadline or quitting ends it with
    // a recorded event.
    if ((err != WOLFSSL_ERROR_WANT_READ && err != WOLFSSL_ERROR_WANT_WRITE) || nowMs() > deadline || quitting) {
      Json::Value v;
      v["error"] = errorText(ssl, rc);
      recordEvent("handshake_failed", v);
      return false;
    }
    int waitMs = 100;
    if (datagram) {
      const int t = wolfSSL_dtls_get_current_timeout(ssl) * 1000;
      if (t > 0 && t < waitMs * 10) waitMs = t;
    }
    pollfd p{sock, static_cast<short>(err == WOLFSSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    // A poll that times out without an event tells DTLS its timer expired, so the library sends
    // its last flight again.
    if (::poll(&p, 1, waitMs) == 0 && datagram) wolfSSL_dtls_got_timeout(ssl);
  }
}

std::string errorText(WOLFSSL* ssl, int rc) {
  const int err = wolfSSL_get_error(ssl, rc);
  char text[WOLFSSL_MAX_ERROR_SZ] = {0};
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(err), text, sizeof text);
  // Gives the numeric code, then the library's text for it.
  return std::to_string(err) + " " + text;
}
