// The channels' set-up failures and life-cycle without a peer, and the check that an access
// point's certificate names it.
#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/channel/dtls_client.h"
#include "dataplane/channel/peer_names.h"
#include "dataplane/channel/tls_client.h"
#include "edge_deployment.h"
#include "support/temp_dir.h"
#include "transport_test_support.h"

namespace {

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

template <typename Channel>
void expectFailedSetUpsLeaveNothing(Channel& channel) {
  std::vector<Transport::TransportBufferPtr> none;
  Channel::setCertArray(none);
  const struct {
    const char* ip;
    const char* why;
  } cases[] = {{"pop.edge.test", "not a dotted address"}, {"10.77.0.300", "not an address"},
               {"127.0.0.1", "no client key and certificate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int before = openDescriptors();
    EXPECT_FALSE(channel.init(c.ip, 443));
    EXPECT_EQ(openDescriptors(), before);  // no socket made or left open
    EXPECT_EQ(channel.ssl, nullptr);
    EXPECT_EQ(channel.ctx, nullptr);
    EXPECT_FALSE(channel.is_handshake_success);
  }
  // A channel that never came up: stop only clears the handshake flag; release may run any time.
  channel.stop();
  channel.release();
  channel.release();
  EXPECT_FALSE(channel.loop());
  EXPECT_EQ(channel.read(), nullptr);
  channel.write("x", 1);  // dropped, not sent
}

TEST(Channel, FailedSetUpsLeaveNothingAndStopAndReleaseAreSafeAnyTime) {
  expectFailedSetUpsLeaveNothing(*DtlsClient::Instance());
  expectFailedSetUpsLeaveNothing(*TlsClient::Instance());
}

Transport::TransportBufferPtr bufferOfFile(const std::string& path) {
  const std::string text = edge_test::readFile(path);
  char* data = new char[text.size()];
  std::copy(text.begin(), text.end(), data);
  return std::make_shared<TransportBuffer>(true, data, static_cast<int>(text.size()));
}

// An access point that does not answer (a closed port): five handshakes, each failure one warning,
// and no socket left. The identity is used once: a second set-up without a new one fails at the
// key step, before any handshake.
TEST(Channel, FiveFailedHandshakesWarnFiveTimesAndTheIdentityIsUsedOnce) {
  const std::string pki = deployment::kPkiDir;
  std::vector<Transport::TransportBufferPtr> pair{bufferOfFile(pki + "/client.key"), bufferOfFile(pki + "/client.crt")};
  DtlsClient& channel = *DtlsClient::Instance();
  DtlsClient::setCertArray(pair);
  const int before = openDescriptors();
  {
    edge_test::LogCapture log;
    EXPECT_FALSE(channel.init("127.0.0.1", 9));  // discard: nothing listens on loopback
    int warnings = 0;
    for (const std::string& line : log.lines()) warnings += line.rfind("dtls connect failed err = ", 0) == 0;
    EXPECT_EQ(warnings, 5) << testing::PrintToString(log.lines());
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(channel.ssl, nullptr);
  EXPECT_FALSE(channel.is_handshake_success);

  edge_test::LogCapture log;
  EXPECT_FALSE(channel.init("127.0.0.1", 9));
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("dtls connect failed err = "), std::string::npos) << line;
  EXPECT_EQ(openDescriptors(), before);
}

std::vector<unsigned char> derOf(const std::string& pemFile) {
  WOLFSSL_X509* cert = wolfSSL_X509_load_certificate_file(pemFile.c_str(), WOLFSSL_FILETYPE_PEM);
  std::vector<unsigned char> der;
  int len = 0;
  if (cert != nullptr) {
    const unsigned char* p = wolfSSL_X509_get_der(cert, &len);
    der.assign(p, p + len);
    wolfSSL_X509_free(cert);
  }
  return der;
}

TEST(Channel, AccessPointCertificateMustNameTheAccessPoint) {
  const std::string pki = deployment::kPkiDir;
  const std::vector<unsigned char> server = derOf(pki + "/server.crt");
  const std::vector<unsigned char> wrong = derOf(pki + "/wrongname.crt");
  ASSERT_FALSE(server.empty());
  ASSERT_FALSE(wrong.empty());
  const struct {
    const std::vector<unsigned char>* cert;
    std::vector<std::string> names;
    bool named;
  } cases[] = {
      {&server, {deployment::kServiceAddress}, true},
      {&server, {"192.0.2.9", "pop.edge.test"}, true},  // the domain is enough
      {&server, {"192.0.2.9", "x.pop.edge.test"}, true},  // wildcard entry
      {&server, {"192.0.2.9"}, false},
      {&server, {"10.77.0.20"}, false},  // an address is matched whole, not by prefix
      {&server, {"", "elsewhere.invalid"}, false},
      {&wrong, {deployment::kServiceAddress, "pop.edge.test"}, false},
      {&wrong, {"192.0.2.1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    EXPECT_EQ(certificateNamesAny(c.cert->data(), static_cast<int>(c.cert->size()), c.names), c.named);
  }
  EXPECT_FALSE(certificateNamesAny(server.data(), 10, {deployment::kServiceAddress}));  // not a certificate
}

}  // namespace
