#include "access/pkcs12.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "base/console_line.h"

namespace {

constexpr int kPemCapacity = 5000;

// The PEM text in `bio` as an owning buffer, or null when it is empty or too long. A buffer that
// holds a private key is wiped before it is released.
std::shared_ptr<TransportBuffer> takePem(BIO* bio, bool secret) {
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio, &text);
  if (size <= 0 || size > kPemCapacity) return nullptr;
  char* buffer = new char[kPemCapacity];
  std::copy(text, text + size, buffer);
  if (!secret) return std::make_shared<TransportBuffer>(true, buffer, static_cast<int>(size));
  return std::shared_ptr<TransportBuffer>(new TransportBuffer(true, buffer, static_cast<int>(size)),
                                          [](TransportBuffer* b) {
                                            OPENSSL_cleanse(b->data, kPemCapacity);
                                            delete b;
                                          });
}

}  // namespace

void ensureCryptoProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    // Loading one explicitly disables the implicit default, so both are loaded; they are
    // unloaded at exit, before the library's own clean-up.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    std::atexit([] {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    });
  });
}

int parseP12(void* data, int len, const char* password, std::vector<std::shared_ptr<TransportBuffer>>& out) {
  ensureCryptoProviders();
  if (data == nullptr || len <= 0) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "Error reading PKCS#12 file\n");
    return 0;
  }
  BIO* input = BIO_new_mem_buf(data, len);
  PKCS12* p12 = d2i_PKCS12_bio(input, nullptr);
  BIO_free(input);
  if (p12 == nullptr) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "Error reading PKCS#12 file\n");
    ERR_clear_error();
    return 0;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12, password, &key, &cert, &chain);
  PKCS12_free(p12);
  sk_X509_pop_free(chain, X509_free);  // further CA certificates are not used
  if (parsed != 1) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "Error parsing PKCS#12 file\n");
    EVP_PKEY_free(key);
    X509_free(cert);
    ERR_clear_error();
    return 0;
  }

  std::shared_ptr<TransportBuffer> keyPem;
  std::shared_ptr<TransportBuffer> certPem;
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && cert != nullptr) {
    // Secure memory: the key's text is wiped when the BIO is freed.
    BIO* keyBio = BIO_new(BIO_s_secmem());
    if (PEM_write_bio_PrivateKey_traditional(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      keyPem = takePem(keyBio, true);
    }
    BIO_free(keyBio);
    BIO* certBio = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(certBio, cert) == 1) certPem = takePem(certBio, false);
    BIO_free(certBio);
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  if (!keyPem || !certPem) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "Error parsing PKCS#12 file\n");
    return 0;
  }
  // Both or nothing: a caller never sees a key without its certificate.
  out.push_back(keyPem);
  out.push_back(certPem);
  return 1;
}
