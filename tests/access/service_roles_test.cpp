// Proves the local access service's access-point roles (knock, certificate download, controller)
// with minimal clients written here: raw UDP for the knock, libcurl with the test PKI for HTTPS.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "edge_deployment.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using edge_test::ServiceProcess;
using Bytes = std::string;

Json::Value parseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value(Json::nullValue);
  return v;
}

Json::Value cmd(const std::string& text) { return parseJson(text); }

ServiceProcess::Options role(const std::string& name, std::vector<std::string> args) {
  ServiceProcess::Options options;
  options.role = name;
  options.args = std::move(args);
  return options;
}

std::vector<std::string> knockOptions() {
  return {"--knock-key", deployment::kKnockKey, "--knock-key-suffix", deployment::kKnockKeySuffix};
}

// ---- the knock packet, built as the client builds it -------------------------------------------------------

struct KnockPacket {
  std::string body = "{\n    \"enterprise\": \"acme\",\n    \"version\": 1\n}\n";
  uint8_t msgType = 3;
  uint64_t timestamp = 0;  // 0: now
  std::string key = deployment::kKnockKey;
  std::string clientId;  // empty: a fresh one
};

uint64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string freshClientId() {
  static unsigned counter = 0;
  unsigned n = ++counter;
  char text[64];
  std::snprintf(text, sizeof text, "{%08x-%04x-4abc-9def-%07x", static_cast<unsigned>(nowMs() & 0xffffffff), n & 0xffff,
                n & 0xfffffff);
  return std::string(text, 32);
}

Bytes buildKnock(const KnockPacket& p) {
  Bytes out = p.clientId.empty() ? freshClientId() : p.clientId;
  uint16_t nonce = 0x1234;
  uint64_t ts = p.timestamp ? p.timestamp : nowMs();
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(nonce >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(ts >> (8 * i)));
  in_addr src{};
  ::inet_pton(AF_INET, "10.0.0.5", &src);
  out.append(reinterpret_cast<const char*>(&src), 4);
  out.push_back(static_cast<char>(p.msgType));
  out.push_back(static_cast<char>(p.body.size()));
  out += p.body;
  std::string digits = std::to_string(ts);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(digits.data()), digits.size(), sha1);
  out.append(reinterpret_cast<char*>(sha1), 6);
  std::string macInput = p.key + out + deployment::kKnockKeySuffix;
  unsigned char mac[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(macInput.data()), macInput.size(), mac);
  out.append(reinterpret_cast<char*>(mac), sizeof mac);
  return out;
}

struct Datagram {
  Bytes data;
  std::string address;
  int port = 0;
  int length() const { return data.size() > 47 ? static_cast<unsigned char>(data[47]) : -1; }
  std::string text() const { return data.size() > 48 ? data.substr(48, length()) : ""; }
  std::string clientId() const { return data.substr(0, 32); }
};

class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd_); }
  void send(const Bytes& data, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Datagram> receive() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    char addr[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    return Datagram{Bytes(buf, static_cast<size_t>(n)), addr, ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
};

// ---- HTTPS over libcurl with the test PKI --------------------------------------------------------------------

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

struct HttpRequest {
  explicit HttpRequest(std::string to) : url(std::move(to)) {}
  HttpRequest& send(std::string verb, std::string content, std::vector<std::string> lines = {}) {
    method = std::move(verb);
    body = std::move(content);
    headers = std::move(lines);
    return *this;
  }
  HttpRequest& cert(std::string name) {
    clientCert = std::move(name);
    return *this;
  }
  HttpRequest& timeout(long ms) {
    timeoutMs = ms;
    return *this;
  }
  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string clientCert = "client";  // PKI name; empty: none
  long timeoutMs = 10000;
};

size_t collect(void* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(static_cast<char*>(data), size * count);
  return size * count;
}

HttpResult https(const HttpRequest& r) {
  std::string pki = deployment::kPkiDir;
  HttpResult out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  if (r.method == "POST" || r.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
  }
  if (r.method != "GET" && r.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string ca = pki + "/ca.crt", cert = pki + "/" + r.clientCert + ".crt", key = pki + "/" + r.clientCert + ".key";
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  if (!r.clientCert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

std::string header(const Json::Value& record, const std::string& name) {
  for (auto& pair : record["headers"])
    if (strcasecmp(pair[0].asCString(), name.c_str()) == 0) return pair[1].asString();
  return "";
}

// ---- knock ---------------------------------------------------------------------------------------------------

class KnockRoleTest : public testing::Test {
 protected:
  void SetUp() override {
    auto args = knockOptions();
    args.insert(args.end(), {"--reply-tls-port", "4431", "--reply-tolvar-port", "4432"});
    service.emplace(role("knock", args));
    ASSERT_TRUE(service->waitReady()) << service->output();
  }
  // Sends a packet and returns the first datagram that comes back.
  std::optional<Datagram> exchange(const Bytes& packet) {
    client.send(packet, service->port());
    return client.receive();
  }
  // The role's records in arrival order (they may reach us after the reply does).
  Json::Value nextRecord() {
    auto records = service->waitForRecords(seen + 1);
    return records.size() > seen ? records[seen++] : Json::Value();
  }
  std::optional<ServiceProcess> service;
  UdpClient client;
  size_t seen = 0;
};

TEST_F(KnockRoleTest, AnswersAValidKnockWithThePortsItsMessageTypeAsksFor) {
  struct Case {
    uint8_t type;
    bool tls, tolvar;
  };
  for (Case c : {Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    KnockPacket p;
    p.msgType = c.type;
    p.timestamp = nowMs();
    Bytes packet = buildKnock(p);
    auto reply = exchange(packet);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->port, service->port());
    EXPECT_EQ(static_cast<uint8_t>(reply->data[46]), c.type);
    EXPECT_EQ(reply->data.size(), 48u + reply->length());
    Json::Value answer = parseJson(reply->text());
    EXPECT_EQ(answer["code"].asInt(), 0);
    EXPECT_EQ(answer["tls_port"], c.tls ? Json::Value("4431") : Json::Value());
    EXPECT_EQ(answer["tolvar_port"], c.tolvar ? Json::Value("4432") : Json::Value());

    Json::Value rec = nextRecord();
    EXPECT_TRUE(rec["valid"].asBool()) << rec["reason"];
    EXPECT_EQ(rec["client_id"].asString(), packet.substr(0, 32));
    EXPECT_EQ(rec["nonce"].asInt(), 0x1234);
    EXPECT_EQ(rec["timestamp"].asUInt64(), p.timestamp);
    EXPECT_EQ(rec["src_ip"].asString(), "10.0.0.5");
    EXPECT_EQ(rec["msg_type"].asInt(), c.type);
    EXPECT_EQ(rec["body_text"].asString(), p.body);
    EXPECT_EQ(rec["body"]["enterprise"].asString(), "acme");
  }
  // The client sends each packet more than once; the copies are marked.
  Bytes again = buildKnock({});
  ASSERT_TRUE(exchange(again));
  ASSERT_TRUE(exchange(again));
  EXPECT_FALSE(nextRecord()["repeat"].asBool());
  EXPECT_TRUE(nextRecord()["repeat"].asBool());
}

TEST_F(KnockRoleTest, RecordsWhyAPacketIsInvalidAndNeverAnswersIt) {
  auto tampered = [](size_t offset) {
    Bytes b = buildKnock({});
    b[offset] ^= 0x01;
    return b;
  };
  KnockPacket wrongKey, notJson, stale, badType;
  wrongKey.key = "not-the-key";
  notJson.body = "enterprise=acme";
  stale.timestamp = nowMs() - 3600 * 1000;
  badType.msgType = 9;
  Bytes longer = buildKnock({});
  longer.push_back('x');
  struct Case {
    Bytes packet;
    std::string reason;
  };
  const size_t bodyLen = KnockPacket{}.body.size();
  std::vector<Case> cases = {
      {buildKnock(wrongKey), "bad mac"},
      {tampered(48 + bodyLen + 6 + 5), "bad mac"},
      {tampered(48 + bodyLen + 2), "bad time code"},
      {tampered(48), "bad mac"},
      {buildKnock(notJson), "body not a json object"},
      {buildKnock(stale), "stale time stamp"},
      {buildKnock(badType), "bad message type"},
      {longer, "length mismatch"},
      {Bytes(40, 'x'), "too short"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    client.send(c.packet, service->port());
    // A valid packet right after: its answer must be the first datagram back.
    Bytes probe = buildKnock({});
    auto reply = exchange(probe);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->clientId(), probe.substr(0, 32));
    Json::Value rec = nextRecord();
    EXPECT_FALSE(rec["valid"].asBool());
    EXPECT_EQ(rec["reason"].asString(), c.reason);
    EXPECT_EQ(rec["action"].asString(), "silent");
    EXPECT_TRUE(nextRecord()["valid"].asBool());
  }
}

TEST_F(KnockRoleTest, SendsTheScriptedReplies) {
  struct Case {
    std::string command;
    std::function<void(const Datagram&)> check;
  };
  std::vector<Case> cases = {
      {R"({"cmd":"reply","mode":"refuse","code":7,"message":"not you","times":1})",
       [](const Datagram& d) {
         Json::Value a = parseJson(d.text());
         EXPECT_EQ(a["code"].asInt(), 7);
         EXPECT_EQ(a["message"].asString(), "not you");
         EXPECT_FALSE(a.isMember("tls_port"));
       }},
      {R"({"cmd":"reply","mode":"not_json","times":1})",
       [](const Datagram& d) { EXPECT_TRUE(parseJson(d.text()).isNull()); }},
      {R"({"cmd":"reply","mode":"no_code","times":1})",
       [](const Datagram& d) {
         Json::Value a = parseJson(d.text());
         EXPECT_TRUE(a.isObject());
         EXPECT_FALSE(a.isMember("code"));
       }},
      {R"({"cmd":"reply","mode":"short","times":1})", [](const Datagram& d) { EXPECT_LT(d.data.size(), 48u); }},
      {R"({"cmd":"reply","mode":"ok","pad_to":200,"ports_as_numbers":true,"times":1})",
       [](const Datagram& d) {
         EXPECT_EQ(d.length(), 200);
         Json::Value a = parseJson(d.text());
         EXPECT_TRUE(a["tls_port"].isInt());
       }},
      {R"({"cmd":"reply","mode":"json","json":{"code":"1","tls_port":"9"},"times":1})",
       [](const Datagram& d) { EXPECT_EQ(parseJson(d.text())["code"].asString(), "1"); }},
      {R"({"cmd":"reply","mode":"ok","from":"other_port","times":1})",
       [this](const Datagram& d) {
         EXPECT_EQ(d.address, "127.0.0.1");
         EXPECT_NE(d.port, service->port());
       }},
      {R"({"cmd":"reply","mode":"ok","from":"other_address","times":1})",
       [this](const Datagram& d) {
         EXPECT_EQ(d.address, "127.0.0.2");
         EXPECT_EQ(d.port, service->port());
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(service->command(cmd(c.command)));
    auto reply = exchange(buildKnock({}));
    ASSERT_TRUE(reply);
    c.check(*reply);
    // Each script above was for one packet only: the next one is answered normally again.
    reply = exchange(buildKnock({}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(parseJson(reply->text())["tolvar_port"].asString(), "4432");
  }
}

TEST_F(KnockRoleTest, StaysSilentRepliesLateAndRepeatsWhenTold) {
  // Silent for one packet: the next packet's answer is the first one back.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"reply","mode":"silent","times":1})")));
  client.send(buildKnock({}), service->port());
  Bytes second = buildKnock({});
  auto reply = exchange(second);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->clientId(), second.substr(0, 32));

  // A late reply arrives after the answer to a packet sent later.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"reply","mode":"ok","delay":0.5,"times":1})")));
  Bytes late = buildKnock({});
  client.send(late, service->port());
  Bytes prompt = buildKnock({});
  reply = exchange(prompt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->clientId(), prompt.substr(0, 32));
  reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->clientId(), late.substr(0, 32));

  // Extra copies of one reply.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"reply","mode":"ok","extra":2,"times":1})")));
  Bytes copied = buildKnock({});
  client.send(copied, service->port());
  for (int i = 0; i < 3; ++i) {
    reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->clientId(), copied.substr(0, 32));
  }

  // Copies of a packet already seen go unanswered when told so.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"repeats","answer":false})")));
  Bytes once = buildKnock({});
  client.send(once, service->port());
  client.send(once, service->port());
  Bytes next = buildKnock({});
  client.send(next, service->port());
  reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->clientId(), once.substr(0, 32));
  reply = client.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->clientId(), next.substr(0, 32));

  EXPECT_FALSE(service->command(cmd(R"({"cmd":"reply","mode":"sing"})")));
}

// ---- certificate download ------------------------------------------------------------------------------------

class CertDownloadRoleTest : public testing::Test {
 protected:
  void SetUp() override {
    service.emplace(role("certdl", {"--bundle-password", deployment::kBundlePassword}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    url = "https://127.0.0.1:" + std::to_string(service->port()) + "/get-cert?enterprise_name=acme%20corp&x";
  }
  HttpResult get() { return https(HttpRequest(url).cert("")); }
  std::optional<ServiceProcess> service;
  std::string url;
};

// The bundle's key type (EVP_PKEY_RSA...), whether it has a certificate; nullopt when it does not open.
std::optional<std::pair<int, bool>> openBundle(const std::string& base64) {
  std::string der(base64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n <= 0) return std::nullopt;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) --n;  // padding decodes to zeros
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, n);
  if (!p12) return std::nullopt;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::optional<std::pair<int, bool>> out;
  if (PKCS12_parse(p12, deployment::kBundlePassword, &key, &cert, nullptr) == 1 && key)
    out = std::make_pair(EVP_PKEY_base_id(key), cert != nullptr);
  EVP_PKEY_free(key);
  X509_free(cert);
  PKCS12_free(p12);
  return out;
}

TEST_F(CertDownloadRoleTest, ServesTheClientBundleAndRecordsTheRequest) {
  HttpResult r = get();
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  Json::Value answer = parseJson(r.body);
  EXPECT_EQ(answer["code"].asInt(), 0);
  EXPECT_EQ(answer["data"]["p12"].asString(),
            edge_test::readFile(std::string(deployment::kPkiDir) + "/client.p12.b64"));
  auto bundle = openBundle(answer["data"]["p12"].asString());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->first, EVP_PKEY_RSA);
  EXPECT_TRUE(bundle->second);

  Json::Value rec = service->waitForRecords(1).at(0);
  EXPECT_EQ(rec["method"].asString(), "GET");
  EXPECT_EQ(rec["path"].asString(), "/get-cert");
  EXPECT_EQ(rec["query"].asString(), "enterprise_name=acme%20corp&x");
  EXPECT_EQ(rec["client_subject"].asString(), "");
  EXPECT_FALSE(header(rec, "Host").empty());
}

TEST_F(CertDownloadRoleTest, AnswersAsScripted) {
  struct Case {
    std::string command;
    long status;
    std::function<void(const Json::Value&)> check;
  };
  std::vector<Case> cases = {
      {R"({"cmd":"respond","code":3,"message":"no such enterprise"})", 200,
       [](const Json::Value& a) {
         EXPECT_EQ(a["code"].asInt(), 3);
         EXPECT_EQ(a["message"].asString(), "no such enterprise");
         EXPECT_FALSE(a.isMember("data"));
       }},
      {R"({"cmd":"respond","status":503})", 503, [](const Json::Value& a) { EXPECT_TRUE(a.isNull()); }},
      {R"({"cmd":"respond","bundle":"non_rsa"})", 200,
       [](const Json::Value& a) {
         auto b = openBundle(a["data"]["p12"].asString());
         ASSERT_TRUE(b);
         EXPECT_EQ(b->first, EVP_PKEY_EC);
         EXPECT_TRUE(b->second);
       }},
      {R"({"cmd":"respond","bundle":"no_cert"})", 200,
       [](const Json::Value& a) {
         auto b = openBundle(a["data"]["p12"].asString());
         ASSERT_TRUE(b);
         EXPECT_EQ(b->first, EVP_PKEY_RSA);
         EXPECT_FALSE(b->second);
       }},
      {R"({"cmd":"respond","bundle":"wrong_password"})", 200,
       [](const Json::Value& a) { EXPECT_FALSE(openBundle(a["data"]["p12"].asString())); }},
      {R"({"cmd":"respond","bundle":"empty"})", 200,
       [](const Json::Value& a) { EXPECT_EQ(a["data"]["p12"].asString(), ""); }},
      {R"({"cmd":"respond","json":{"code":"1","data":{}}})", 200,
       [](const Json::Value& a) { EXPECT_EQ(a["code"].asString(), "1"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(service->command(cmd(c.command)));
    HttpResult r = get();
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    c.check(parseJson(r.body));
  }
  // Silence: the client gives up; once more with the answer for one request only, then the default.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"respond","silence":true,"times":1})")));
  EXPECT_EQ(https(HttpRequest(url).cert("").timeout(700)).code, CURLE_OPERATION_TIMEDOUT);
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"reset"})")));
  EXPECT_EQ(get().status, 200);
}

// ---- controller ----------------------------------------------------------------------------------------------

class ControllerRoleTest : public testing::Test {
 protected:
  void SetUp() override {
    service.emplace(role("controller", {"--client-id", deployment::kOAuthClientId, "--client-secret",
                                        deployment::kOAuthClientSecret, "--tunnel-port", "4999"}));
    ASSERT_TRUE(service->waitReady()) << service->output();
    base = "https://127.0.0.1:" + std::to_string(service->port());
  }
  std::string passwordForm(const std::string& secret = deployment::kOAuthClientSecret) {
    return std::string("client_id=") + deployment::kOAuthClientId + "&client_secret=" + secret +
           "&grant_type=password&password=p@ss&word&username=ann@acme";
  }
  HttpResult post(const std::string& path, const std::string& body, std::string clientCert = "client") {
    return https(HttpRequest(base + path).send("POST", body).cert(clientCert));
  }
  std::optional<ServiceProcess> service;
  std::string base;
};

TEST_F(ControllerRoleTest, RequiresAClientCertificateFromTheTestCa) {
  for (std::string cert : {"", "foreign-client"}) {
    SCOPED_TRACE(cert);
    HttpResult r = post("/oauth/token", passwordForm(), cert);
    EXPECT_NE(r.code, CURLE_OK);
  }
  auto records = service->waitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  for (auto& rec : records) EXPECT_FALSE(rec["tls_error"].asString().empty());
}

TEST_F(ControllerRoleTest, GrantsTokensAndRecordsExactRequests) {
  HttpResult r = post("/oauth/token", passwordForm());
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  Json::Value tokens = parseJson(r.body);
  std::string access = tokens["access_token"].asString();
  EXPECT_FALSE(access.empty());
  EXPECT_FALSE(tokens["refresh_token"].asString().empty());

  std::string connectBody = "{\n\t\"clientType\" : \"windows\",\n\t\"isMtls\" : true\n}\n";
  r = https(HttpRequest(base + "/client/services/connecting?access_token=" + access)
                .send("PUT", connectBody, {"Content-Type: application/json"}));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  Json::Value connecting = parseJson(r.body);
  EXPECT_EQ(connecting["port"].asInt(), 4999);
  EXPECT_EQ(connecting["encryption"]["type"].asString(), "aes-gcm");
  EXPECT_FALSE(connecting["tunnel"]["clientIp"].asString().empty());

  r = post("/oauth/token", passwordForm("wrong"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parseJson(r.body)["error"].asString(), "invalid_client");

  auto recs = service->waitForRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["seq"].asInt(), 1);
  EXPECT_EQ(recs[0]["method"].asString(), "POST");
  EXPECT_EQ(recs[0]["path"].asString(), "/oauth/token");
  EXPECT_EQ(recs[0]["body"].asString(), passwordForm());
  EXPECT_EQ(recs[0]["grant_type"].asString(), "password");
  EXPECT_EQ(header(recs[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recs[0]["client_subject"].asString(), "O=edge-client test,CN=edge client");
  EXPECT_EQ(recs[1]["method"].asString(), "PUT");
  EXPECT_EQ(recs[1]["body"].asString(), connectBody);
  EXPECT_TRUE(recs[1]["access_token_known"].asBool());
  EXPECT_EQ(recs[2]["status"].asInt(), 401);
}

TEST_F(ControllerRoleTest, AnswersAsScriptedPerPath) {
  ASSERT_TRUE(service->command(cmd(
      R"({"cmd":"respond","path":"/oauth/token","status":401,"json":{"error":"invalid_grant","error_description":"E002"},"times":1})")));
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"respond","path":"/client/error_logs","status":201})")));
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"respond","path":"/client/sms_code","status":500,"times":2})")));
  ASSERT_TRUE(service->command(
      cmd(R"({"cmd":"respond","path":"/client/access_policies","json":[{"cidr":"10.1.0.0/16","protocol":"tcp"}]})")));
  EXPECT_FALSE(service->command(cmd(R"({"cmd":"respond","path":"/nowhere"})")));

  HttpResult r = post("/oauth/token", passwordForm());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(parseJson(r.body)["error_description"].asString(), "E002");
  EXPECT_EQ(post("/oauth/token", passwordForm()).status, 200);  // the script was for one request
  EXPECT_EQ(post("/client/error_logs", "[]").status, 201);
  EXPECT_EQ(post("/client/sms_code", "{}").status, 500);
  EXPECT_EQ(post("/client/sms_code", "{}").status, 500);
  EXPECT_EQ(post("/client/sms_code", "{}").status, 200);
  r = https(HttpRequest(base + "/client/access_policies?access_token=x"));
  EXPECT_EQ(parseJson(r.body)[0]["cidr"].asString(), "10.1.0.0/16");
  EXPECT_EQ(https(HttpRequest(base + "/client/services/connecting")).status, 405);
  EXPECT_EQ(https(HttpRequest(base + "/elsewhere")).status, 404);

  // A held answer makes the client time out; a dropped one fails its transfer.
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"respond","path":"/oauth/token","silence":true,"times":1})")));
  EXPECT_EQ(https(HttpRequest(base + "/oauth/token").send("POST", passwordForm()).timeout(700)).code,
            CURLE_OPERATION_TIMEDOUT);
  ASSERT_TRUE(service->command(cmd(R"({"cmd":"respond","path":"/oauth/token","drop":true,"times":1})")));
  HttpResult dropped = post("/oauth/token", passwordForm());
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_NE(dropped.code, CURLE_OPERATION_TIMEDOUT);

  auto recs = service->waitForRecords(11);
  ASSERT_EQ(recs.size(), 11u);
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i]["seq"].asUInt(), i + 1);
}

// ---- the whole access point in one process -------------------------------------------------------------------

TEST(AccessPointRoleTest, KnockReplyNamesTheOtherListenersAndCommandsReachTheirRole) {
  auto args = knockOptions();
  args.insert(args.end(), {"--bundle-password", deployment::kBundlePassword});
  ServiceProcess service(role("access-point", args));
  ASSERT_TRUE(service.waitReady()) << service.output();
  int certdl = service.port("certdl"), controller = service.port("controller");
  ASSERT_GT(certdl, 0);
  ASSERT_GT(controller, 0);

  UdpClient client;
  client.send(buildKnock({}), service.port());
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  Json::Value answer = parseJson(reply->text());
  EXPECT_EQ(answer["tls_port"].asString(), std::to_string(certdl));
  EXPECT_EQ(answer["tolvar_port"].asString(), std::to_string(controller));

  ASSERT_TRUE(service.command(cmd(R"({"cmd":"respond","role":"certdl","status":500})")));
  EXPECT_FALSE(service.command(cmd(R"({"cmd":"respond","status":500})")));
  std::string host = "https://127.0.0.1:";
  EXPECT_EQ(https(HttpRequest(host + std::to_string(certdl) + "/get-cert?enterprise_name=a").cert("")).status, 500);
  EXPECT_EQ(https(HttpRequest(host + std::to_string(controller) + "/client/sms_code").send("POST", "{}")).status, 200);
  auto recs = service.waitForRecords(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["role"].asString(), "knock");
  EXPECT_EQ(recs[1]["role"].asString(), "certdl");
  EXPECT_EQ(recs[2]["role"].asString(), "controller");
}

}  // namespace
