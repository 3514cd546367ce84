/*
 * Builds the connecting request and, from the controller's answer, fills the shared pop record
 * with the tunnel's port, token, keys, addresses and account and location details.
 * makeConnectingRequest fixes what is asked for and sets pop's encryption and redundancy types as
 * it goes. negotiateV2 relies on that order, since it picks which keys to copy from
 * pop.encryptionType rather than from the answer's own type. The answer is read whole into a
 * scratch ConnectingAnswer first. Only a fully read answer is copied into the record and then into
 * pop, after which a masked dump of pop is logged.
 */
#include "control/tolvar_connecting.h"

#include <cstring>
#include <string>

#include <log4cpp/Category.hh>

#include "access/sdp_mtls_worker.h"
#include "access/secret_mask.h"
#include "base/log.h"
#include "control/json_members.h"
#include "control/pop_candidates.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"
#include "dataplane/base/ipv4.h"
#include "edge_deployment.h"

namespace {

// Maps the encryption word onto its data-plane code; any other word, an empty one included, gives
// ENC_NONE.
unsigned char encryptionTypeOf(const std::string& word) {
  if (word == "aes-gcm") return ENC_AES_GCM;
  if (word == "sm4") return ENC_SM4;
  return ENC_NONE;
}

// "kcp+fec" is matched as a whole word, and anything unknown, such as the "disable" that
// makeConnectingRequest sends, gives RED_NONE.
unsigned char redundancyTypeOf(const std::string& word) {
  if (word == "fec") return RED_FEC;
  if (word == "kcp") return RED_KCP;
  if (word == "kcp+fec") return RED_KCP_FEC;
  return RED_NONE;
}

// Every answer field, read into a scratch copy first so a malformed answer changes nothing.
struct ConnectingAnswer {
  uint16_t port = 0;
  std::string token;
  bool acceleration = false;
  ResTolvarEncryption encryption;
  ResTolvarTunnel tunnel;
  ResTolvarAccount account;
  ResTolvarLocation location;
  ResTolvarLastLoginInfo lastLogin;
};

// Reads every field even after a failure, letting each reader clear ok. It returns false for
// unparsable text, a root that is not an object, or any failed read. The half-filled scratch copy
// is then discarded by the caller.
bool readAnswer(const std::string& body, ConnectingAnswer& a) {
  using namespace json_members;
  Json::Value root;
  if (!parse(body, root) || !root.isObject()) return false;
  bool ok = true;
  // The value is reduced modulo 65536 rather than rejected: 70000 becomes 4464, and 65536 becomes
  // 0.
  a.port = static_cast<uint16_t>(unsignedInt(root, "port", &ok) % 65536);
  a.token = text(root, "token", &ok);
  a.acceleration = boolean(root, "enableAppAcceleration", &ok);
  // Group reads share the same ok flag as the text reads, so one failed read anywhere fails the
  // whole answer.
  const Json::Value& enc = group(root, "encryption", &ok);
  a.encryption.setType(text(enc, "type", &ok));
  // Only the key fields of the answer's own type are read, so an aes-gcm answer need not carry sm4
  // fields and the reverse. For any other type no key is required.
  if (a.encryption.getType() == "aes-gcm") {
    a.encryption.setAesKey(text(enc, "aesKey", &ok));
    a.encryption.setAesIv(text(enc, "aesIv", &ok));
    a.encryption.setAesAad(text(enc, "aesAad", &ok));
  } else if (a.encryption.getType() == "sm4") {
    a.encryption.setSm4Key(text(enc, "sm4Key", &ok));
    a.encryption.setSm4Iv(text(enc, "sm4Iv", &ok));
  }
  const Json::Value& tun = group(root, "tunnel", &ok);
  a.tunnel.setClientIp(text(tun, "clientIp", &ok));
  a.tunnel.setNetmask(text(tun, "netmask", &ok));
  a.tunnel.setServerIp(text(tun, "serverIp", &ok));
  a.tunnel.setDns1(text(tun, "dns1", &ok));
  a.tunnel.setDns2(text(tun, "dns2", &ok));
  const Json::Value& acc = group(root, "account", &ok);
  a.account.setCustomerTitle(text(acc, "customerTitle", &ok));
  a.account.setCustomerLogo(text(acc, "customerLogo", &ok));
  const Json::Value& loc = group(root, "location", &ok);
  a.location.setcountry(text(loc, "country", &ok));
  a.location.setprovince(text(loc, "province", &ok));
  a.location.setcity(text(loc, "city", &ok));
  a.location.setcounty(text(loc, "county", &ok));
  a.location.setcountryCode(text(loc, "countryCode", &ok));
  const Json::Value& last = group(root, "lastLoginInfo", &ok);
  a.lastLogin.settime(text(last, "time", &ok));
  a.lastLogin.setclientType(text(last, "clientType", &ok));
  a.lastLogin.setcountry(text(last, "country", &ok));
  a.lastLogin.setprovince(text(last, "province", &ok));
  a.lastLogin.setcity(text(last, "city", &ok));
  a.lastLogin.setcounty(text(last, "county", &ok));
  a.lastLogin.setcountryCode(text(last, "countryCode", &ok));
  return ok;
}

// Keys and the tunnel token never reach the log: a value shows as the mask, an empty one as empty.
std::string secretShown(const std::string& value) { return value.empty() ? value : secret_mask::kMark; }

// Renders pop as one "label = value" line per field for the log, with secrets passed through
// secretShown.
std::string negotiationDump() {
  std::string d;
  auto line = [&d](const char* label, const std::string& value) {
    std::string padded(label);
    // Labels are padded to 22 columns, one more than the longest label, enableAppAcceleration
    // (21), so the equals signs line up.
    padded.resize(22, ' ');
    d += padded + "= " + value + "\n";
  };
  line("transportPort", std::to_string(pop.transportPort));
  line("enableAppAcceleration", pop.enableAppAcceleration ? "1" : "0");
  // The token array need not end in a zero byte. strnlen caps the read at the four bytes
  // negotiateV2 copies, stopping earlier at a zero byte.
  line("transportToken", secretShown(std::string(pop.transportToken, strnlen(pop.transportToken, 4))));
  line("aesKey", secretShown(pop.aesKey));
  line("aesIv", secretShown(pop.aesIv));
  line("aesAad", secretShown(pop.aesAad));
  line("sm4Iv", secretShown(pop.sm4Iv));
  line("clientIp", pop.clientIp);
  line("netmask", pop.netmask);
  line("serverIp", pop.serverIp);
  line("dns1", pop.dns1);
  line("dns2", pop.dns2);
  line("tunnelCidr", pop.tunnelCidr);
  line("customerTitle", pop.customerTitle);
  line("customerLogo", pop.customerLogo);
  line("cur_country", pop.cur_country);
  line("cur_province", pop.cur_province);
  line("cur_city", pop.cur_city);
  line("cur_countryCode", pop.cur_countryCode);
  line("last_time", pop.last_time);
  line("last_clientType", pop.last_clientType);
  line("last_country", pop.last_country);
  line("last_province", pop.last_province);
  line("last_city", pop.last_city);
  line("last_countryCode", pop.last_countryCode);
  return d;
}

}  // namespace

TolvarConnectingIF::TolvarConnectingIF() {
  url = "/client/services/connecting";
  method = "PUT";
  heaContentType = "application/json";
  heaAccept = "application/json";
}

std::string TolvarConnectingIF::genHeaders() {
  return "Content-Type:" + heaContentType + "\r\n" + "Accept:" + heaAccept + "\r\n";
}

// Only the encryption type is sent, never key material.
std::string TolvarConnectingIF::genReqBody() {
  Json::Value root(Json::objectValue);
  root["encryption"]["type"] = reqTolvarEncryption.getType();
  Json::Value& redundancy = root["redundancy"];
  redundancy["type"] = reqTolvarRedundancy.getType();
  // FEC counts go out only for the two redundancy types that use FEC. With "disable", as
  // makeConnectingRequest sets, the redundancy object holds just the type.
  if (reqTolvarRedundancy.getType() == "fec" || reqTolvarRedundancy.getType() == "kcp+fec") {
    redundancy["fecSource"] = reqTolvarRedundancy.getFecSource();
    redundancy["fecRepair"] = reqTolvarRedundancy.getFecRepair();
  }
  root["clientType"] = reqTolvarclientType;
  root["isMtls"] = is_mtls;
  return root.toStyledString();
}

// On a malformed answer only resSuccess changes. On a good one every answer field is replaced and
// resSuccess is left as the caller set it.
void TolvarConnectingIF::parseResBody(const std::string& body) {
  ConnectingAnswer a;
  if (!readAnswer(body, a)) {
    resSuccess = false;
    return;
  }
  resPort = a.port;
  resToken = a.token;
  resEnableAppAcceleration = a.acceleration;
  resTolvarEncryption = a.encryption;
  resTolvarTunnel = a.tunnel;
  resTolvarAccount = a.account;
  resTolvarLocation = a.location;
  resTolvarLastLoginInfo = a.lastLogin;
}

// Fixes the request: client type from the deployment's OAuth client id, mutual TLS on, encryption
// aes-gcm, redundancy disable, and FEC counts of 10 source and 0 repair.
TolvarConnectingIF makeConnectingRequest() {
  TolvarConnectingIF record;
  record.setReqTolvarclientType(deployment::kOAuthClientId);
  record.setMtls(true);
  ReqTolvarEncryption encryption;
  encryption.setType("aes-gcm");
  record.setReqTolvarEncryption(encryption);
  // pop's encryption type is set here, before any answer arrives; negotiateV2 later chooses which
  // keys to copy by this value.
  pop.encryptionType = static_cast<char>(encryptionTypeOf(encryption.getType()));
  pop.transportProtocol = configString("transport_protocol");
  ReqTolvarRedundancy redundancy;
  redundancy.setType("disable");
  pop.redundancyType = static_cast<char>(redundancyTypeOf(redundancy.getType()));
  // The FEC counts are stored in pop even though redundancy is disabled. The masks keep them to a
  // byte for the request, which carries them only for FEC-based types.
  pop.fecSource = 10;
  pop.fecRepair = 0;
  redundancy.setFecSource(static_cast<uint8_t>(pop.fecSource & 0xff));
  redundancy.setFecRepair(static_cast<uint8_t>(pop.fecRepair & 0xff));
  record.setReqTolvarRedundancy(redundancy);
  return record;
}

// The status code is not consulted; only the body decides the outcome.
int negotiateV2(int /*code*/, std::string body) {
  TolvarConnectingIF record = makeConnectingRequest();
  // The URL carries the current access token as a query parameter, hence the masked form in the
  // log.
  record.setUrl(controllerBaseUrl() + "/client/services/connecting" +
                "?access_token=" + SdpMtlsWorkerV2::currentAccessToken());
  if (logger) logger->info("url is %s", secret_mask::maskUrl(record.getUrl()).c_str());

  // The flag is raised first because parseResBody only ever lowers it, so after the call it tells
  // whether this body was read.
  record.setResSuccess(true);
  record.parseResBody(body);
  if (!record.isResSuccess()) return 0;

  pop.transportPort = record.getResPort();
  // The token field is zeroed and then given at most four bytes of the answer's token: "abcdef"
  // stores "abcd", and "ab" stores 'a', 'b' and zeros.
  std::memset(pop.transportToken, 0, sizeof pop.transportToken);
  std::memcpy(pop.transportToken, record.getResToken().data(), std::min<size_t>(4, record.getResToken().size()));
  pop.enableAppAcceleration = record.isResEnableAppAcceleration();
  const ResTolvarEncryption& enc = record.getResTolvarEncryption();
  // Keys follow the requested type in pop, not the answer's type. If the two differ, the answer's
  // matching key fields were never read, so empty keys are copied.
  if (pop.encryptionType == static_cast<char>(ENC_AES_GCM)) {
    pop.aesKey = enc.getAesKey();
    pop.aesIv = enc.getAesIv();
    pop.aesAad = enc.getAesAad();
  } else if (pop.encryptionType == static_cast<char>(ENC_SM4)) {
    pop.sm4Key = enc.getSm4Key();
    pop.sm4Iv = enc.getSm4Iv();
  }
  const ResTolvarTunnel& tun = record.getResTolvarTunnel();
  pop.clientIp = tun.getClientIp();
  pop.netmask = tun.getNetmask();
  pop.serverIp = tun.getServerIp();
  pop.dns1 = tun.getDns1();
  pop.dns2 = tun.getDns2();
  // The tunnel's CIDR is derived from the client address and netmask by ip_netmask_to_cidr and
  // kept alongside them.
  pop.tunnelCidr = ip_netmask_to_cidr(pop.clientIp, pop.netmask);
  pop.customerTitle = record.getResTolvarAccount().getCustomerTitle();
  pop.customerLogo = record.getResTolvarAccount().getCustomerLogo();
  const ResTolvarLocation& loc = record.getResTolvarLocation();
  pop.cur_country = loc.getcountry();
  pop.cur_province = loc.getprovince();
  pop.cur_city = loc.getcity();
  pop.cur_county = loc.getcounty();
  pop.cur_countryCode = loc.getcountryCode();
  const ResTolvarLastLoginInfo& last = record.getResTolvarLastLoginInfo();
  pop.last_time = last.gettime();
  pop.last_clientType = last.getclientType();
  pop.last_country = last.getcountry();
  pop.last_province = last.getprovince();
  pop.last_city = last.getcity();
  pop.last_county = last.getcounty();
  pop.last_countryCode = last.getcountryCode();

  // Logged after every field is stored, so the dump shows the values just copied, with secrets
  // masked.
  if (logger) logger->info("negotiate infomation  is %s", negotiationDump().c_str());
  return 1;
}
