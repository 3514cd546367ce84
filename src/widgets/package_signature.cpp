/*
 * Checks a package file against an announced SHA-256 and a base64 signature by a PEM public key.
 * The file is read once, and each piece goes to both a plain digest and a signature verification.
 * The helpers decode the signature, turn the digest into lower-case hex and lower-case the
 * announced digest, so either case matches. The OpenSSL objects and the file sit in unique_ptr
 * with deleters, so every early return frees them. The checks run in a fixed order; the first
 * failure sets why and returns false.
 */
#include "widgets/package_signature.h"

#include <cctype>
#include <cstdio>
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
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Only non-empty lengths that are a multiple of 4 pass. Each 4 characters give 3 bytes, so "QUI="
// decodes to 3 bytes and the padding trim brings it to 2.
bool decodeBase64(const std::string& text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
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

// Two lower-case digits per byte, high nibble first: 0xA5 becomes "a5".
std::string toHex(const unsigned char* data, unsigned int size) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 0xf];
  }
  return hex;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool verifyPackageFile(const std::string& path, const std::string& sha256Hex, const std::string& signatureBase64,
                       const std::string& publicKeyPem, std::string& why) {
  std::vector<unsigned char> signature;
  // A SHA-256 in hex has exactly 64 digits; any other length fails before the key or the file is
  // touched.
  if (sha256Hex.size() != 64 || !decodeBase64(signatureBase64, signature)) {
    why = "no usable digest or signature";
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  std::unique_ptr<EVP_PKEY, EvpPkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    why = "the signing key cannot be read";
    return false;
  }
  std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    why = "the package cannot be read";
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> digest(EVP_MD_CTX_new());
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> verify(EVP_MD_CTX_new());
  if (!digest || !verify || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    why = "the checks cannot be set up";
    return false;
  }
  // The package is read once, in pieces, into both checks.
  std::vector<unsigned char> buffer(64 * 1024);
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(digest.get(), buffer.data(), n) != 1 || EVP_DigestVerifyUpdate(verify.get(), buffer.data(), n) != 1) {
      why = "the package cannot be hashed";
      return false;
    }
  }
  if (std::ferror(file.get())) {
    why = "the package cannot be read";
    return false;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdSize = 0;
  // Compared as text: SHA-256 gives mdSize 32, so toHex yields 64 digits, matched against the
  // lower-cased announced digest.
  if (EVP_DigestFinal_ex(digest.get(), md, &mdSize) != 1 || toHex(md, mdSize) != lower(sha256Hex)) {
    why = "the digest does not match";
    return false;
  }
  // The signature is checked only after the digest matched, so a file that fails both reports the
  // digest.
  if (EVP_DigestVerifyFinal(verify.get(), signature.data(), signature.size()) != 1) {
    why = "the signature does not match";
    return false;
  }
  return true;
}
