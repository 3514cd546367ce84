/*
 * Checks a base64 SHA-256 signature over a text against a PEM public key through OpenSSL's EVP
 * interface. Each OpenSSL object is held by a unique_ptr whose deleter frees it on every return
 * path, and each failure sets `why` to the step that failed.
 */
#include "update/package_signature.h"

#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool decodeBase64(const std::string& text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  // Every 4 characters decode to 3 bytes: "QUI=" gives room for 3, and the one trailing '=' then
  // cuts the result to 2.
  out.assign(text.size() / 4 * 3, 0);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return true;
}

}  // namespace

bool verifySignature(const std::string& text, const std::string& signatureBase64, const std::string& publicKeyPem,
                     std::string& why) {
  std::vector<unsigned char> signature;
  if (!decodeBase64(signatureBase64, signature)) {
    why = "no usable signature";
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  // A buffer that cannot be made leaves no key, so it fails the same way as a PEM text that cannot
  // be parsed.
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    why = "the signing key cannot be read";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> verify(EVP_MD_CTX_new());
  if (!verify || EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    why = "the check cannot be set up";
    return false;
  }
  // Any result but 1 is refused, so a malformed signature and a mismatch both give the same
  // answer.
  if (EVP_DigestVerify(verify.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    why = "the signature does not match";
    return false;
  }
  return true;
}
