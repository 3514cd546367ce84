// Client-certificate bundles into the PEM key and certificate of the tunnel channels.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "access/pkcs12.h"
#include "dataplane/base/config.h"
#include "edge_deployment.h"
#include "support/temp_dir.h"

namespace {

std::string pkiFile(const std::string& name) { return edge_test::readFile(std::string(deployment::kPkiDir) + "/" + name); }

std::string text(const std::shared_ptr<TransportBuffer>& buffer) { return std::string(buffer->data, buffer->len); }

// A bundle made here: an EC or RSA key, with or without its certificate.
std::string makeBundle(bool rsa, bool withCert) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = nullptr;
  if (withCert) {
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("edge-test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  PKCS12* p12 = PKCS12_create(deployment::kBundlePassword, "edge", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

int parse(std::string bundle, const char* password, std::vector<std::shared_ptr<TransportBuffer>>& out) {
  return parseP12(bundle.data(), static_cast<int>(bundle.size()), password, out);
}

TEST(ParseP12, BundlesOfTheDeploymentOpenInBothForms) {
  for (const char* file : {"client.p12", "client-legacy.p12"}) {
    std::vector<std::shared_ptr<TransportBuffer>> out;
    ASSERT_EQ(parse(pkiFile(file), deployment::kBundlePassword, out), 1) << file;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(text(out[0]).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << file;
    EXPECT_EQ(text(out[1]).rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << file;
    EXPECT_EQ(text(out[1]), pkiFile("client.crt")) << "the certificate, byte for byte";
    EXPECT_TRUE(out[0]->n_free);
  }
}

// A bundle that also carries CA certificates: the client's own certificate is the one handed on,
// whatever comes with it.
TEST(ParseP12, CaCertificatesInTheBundleAreNotTakenForTheClients) {
  std::vector<std::string> texts;  // the memory BIOs read these in place
  texts.reserve(4);
  auto pem = [&texts](const std::string& name) {
    texts.push_back(pkiFile(name));
    return BIO_new_mem_buf(texts.back().data(), static_cast<int>(texts.back().size()));
  };
  BIO* keyBio = pem("client.key");
  BIO* certBio = pem("client.crt");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  STACK_OF(X509)* cas = sk_X509_new_null();
  for (const char* ca : {"ca.crt", "foreign-ca.crt"}) {
    BIO* caBio = pem(ca);
    sk_X509_push(cas, PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr));
    BIO_free(caBio);
  }
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  PKCS12* p12 = PKCS12_create(deployment::kBundlePassword, "edge", key, cert, cas, 0, 0, 0, 0, 0);
  ASSERT_NE(p12, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  const std::string bundle(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_X509_pop_free(cas, X509_free);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  BIO_free(certBio);

  std::vector<std::shared_ptr<TransportBuffer>> out;
  ASSERT_EQ(parse(bundle, deployment::kBundlePassword, out), 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(text(out[1]), pkiFile("client.crt"));
}

TEST(ParseP12, AppendsAfterExistingEntries) {
  std::vector<std::shared_ptr<TransportBuffer>> out{std::make_shared<TransportBuffer>(false, nullptr, 0)};
  ASSERT_EQ(parse(pkiFile("client.p12"), deployment::kBundlePassword, out), 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->data, nullptr);
}

TEST(ParseP12, RefusedBundlesLeaveTheOutputUntouched) {
  struct Case {
    const char* what;
    std::string bundle;
    const char* password;
  };
  const Case cases[] = {
      {"wrong password", pkiFile("client.p12"), "not-the-password"},
      {"random bytes", std::string(300, '\x5a'), deployment::kBundlePassword},
      {"empty", std::string(), deployment::kBundlePassword},
      {"EC key", makeBundle(false, true), deployment::kBundlePassword},
      {"key without certificate", makeBundle(true, false), deployment::kBundlePassword},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<TransportBuffer>> out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.bundle, c.password, out), 0) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_TRUE(err == "Error reading PKCS#12 file\n" || err == "Error parsing PKCS#12 file\n") << c.what << ": " << err;
  }
}

TEST(ParseP12, MessageTellsUnreadableFromUnparsable) {
  std::vector<std::shared_ptr<TransportBuffer>> out;
  testing::internal::CaptureStderr();
  parse(std::string(64, '\x01'), deployment::kBundlePassword, out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error reading PKCS#12 file\n");
  testing::internal::CaptureStderr();
  parse(pkiFile("client.p12"), "wrong", out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error parsing PKCS#12 file\n");
}

// The refusal is an error line in the log as well, next to its line on standard error.
TEST(ParseP12, RefusalsAreErrorLinesInTheLog) {
  std::vector<std::shared_ptr<TransportBuffer>> out;
  testing::internal::CaptureStderr();
  parse(pkiFile("client.p12"), "wrong", out);
  testing::internal::GetCapturedStderr();
  const std::string log = edge_test::readFile(configFilePath(log_file_name));
  EXPECT_NE(log.find("[ERROR] Error parsing PKCS#12 file\n"), std::string::npos) << log;
}

}  // namespace
