/*
 * Wipes and frees a bundle the record owns, then empties it.
 */
#include "access/request_info.h"

#include <openssl/crypto.h>

void PKCS12Cert::release() {
  if (n_free && p12Bytes != nullptr) {
    OPENSSL_cleanse(p12Bytes, bytes_len);
    delete[] p12Bytes;
  }
  p12Bytes = nullptr;
  bytes_len = 0;
}
