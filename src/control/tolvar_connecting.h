// The connecting request ("/client/services/connecting"): what the client asks for (encryption,
// redundancy, client type, mutual TLS) and the tunnel parameters the controller answers with.
#pragma once

#include <cstdint>
#include <string>

#include "control/restful_client.h"

// The encryption part of the request; only its type word is sent.
class ReqTolvarEncryption {
 public:
  const std::string& getType() const { return type; }
  void setType(const std::string& value) { type = value; }

 private:
  std::string type;
};

// The redundancy part of the request: a type word plus FEC source and repair counts that
// genReqBody includes only for "fec" and "kcp+fec".
class ReqTolvarRedundancy {
 public:
  const std::string& getType() const { return type; }
  void setType(const std::string& value) { type = value; }
  uint8_t getFecSource() const { return fecSource; }
  void setFecSource(uint8_t value) { fecSource = value; }
  uint8_t getFecRepair() const { return fecRepair; }
  void setFecRepair(uint8_t value) { fecRepair = value; }

 private:
  std::string type;
  // Byte-sized counts; makeConnectingRequest masks pop's values with 0xff before storing them
  // here, so 10 and 0 arrive unchanged.
  uint8_t fecSource = 0;
  uint8_t fecRepair = 0;
};

// Declares one private text field with a public getter that returns a const reference and a setter
// that copies. The macro ends in private, so each class built from it has only these accessors
// public. It is undefined after the last class.
#define EDGE_TEXT_FIELD(getter, setter, field)               \
 public:                                                    \
  const std::string& getter() const { return field; }       \
  void setter(const std::string& value) { field = value; }  \
                                                            \
 private:                                                   \
  std::string field;

// Encryption settings of the answer: the type word plus AES or SM4 key material, of which
// readAnswer fills only the set matching the type.
class ResTolvarEncryption {
  EDGE_TEXT_FIELD(getType, setType, type)
  EDGE_TEXT_FIELD(getAesKey, setAesKey, aesKey)
  EDGE_TEXT_FIELD(getAesIv, setAesIv, aesIv)
  EDGE_TEXT_FIELD(getAesAad, setAesAad, aesAad)
  EDGE_TEXT_FIELD(getSm4Key, setSm4Key, sm4Key)
  EDGE_TEXT_FIELD(getSm4Iv, setSm4Iv, sm4Iv)
};

// Tunnel addressing of the answer, kept as text as sent; negotiateV2 copies it to pop and derives
// the CIDR from client address and netmask.
class ResTolvarTunnel {
  EDGE_TEXT_FIELD(getClientIp, setClientIp, clientIp)
  EDGE_TEXT_FIELD(getNetmask, setNetmask, netmask)
  EDGE_TEXT_FIELD(getServerIp, setServerIp, serverIp)
  EDGE_TEXT_FIELD(getDns1, setDns1, dns1)
  EDGE_TEXT_FIELD(getDns2, setDns2, dns2)
};

// Account details of the answer, copied to pop unchanged.
class ResTolvarAccount {
  EDGE_TEXT_FIELD(getCustomerTitle, setCustomerTitle, customerTitle)
  EDGE_TEXT_FIELD(getCustomerLogo, setCustomerLogo, customerLogo)
};

// The current location of the answer; negotiateV2 copies it into pop's cur_ fields.
class ResTolvarLocation {
  EDGE_TEXT_FIELD(getcountry, setcountry, country)
  EDGE_TEXT_FIELD(getprovince, setprovince, province)
  EDGE_TEXT_FIELD(getcity, setcity, city)
  EDGE_TEXT_FIELD(getcounty, setcounty, county)
  EDGE_TEXT_FIELD(getcountryCode, setcountryCode, countryCode)
};

// The previous login as reported; its fields go to pop's last_ fields.
class ResTolvarLastLoginInfo {
  EDGE_TEXT_FIELD(gettime, settime, time)
  EDGE_TEXT_FIELD(getclientType, setclientType, clientType)
  EDGE_TEXT_FIELD(getcountry, setcountry, country)
  EDGE_TEXT_FIELD(getprovince, setprovince, province)
  EDGE_TEXT_FIELD(getcity, setcity, city)
  EDGE_TEXT_FIELD(getcounty, setcounty, county)
  EDGE_TEXT_FIELD(getcountryCode, setcountryCode, countryCode)
};

#undef EDGE_TEXT_FIELD

// Request record for the connecting call. The request parts are set before genReqBody, and the
// answer parts are filled by parseResBody. That call replaces them all together or leaves them all
// as they were.
class TolvarConnectingIF : public REST_IF {
 public:
  TolvarConnectingIF();

  const ReqTolvarEncryption& getReqTolvarEncryption() const { return reqTolvarEncryption; }
  void setReqTolvarEncryption(const ReqTolvarEncryption& value) { reqTolvarEncryption = value; }
  const ReqTolvarRedundancy& getReqTolvarRedundancy() const { return reqTolvarRedundancy; }
  void setReqTolvarRedundancy(const ReqTolvarRedundancy& value) { reqTolvarRedundancy = value; }
  const std::string& getReqTolvarclientType() const { return reqTolvarclientType; }
  void setReqTolvarclientType(const std::string& value) { reqTolvarclientType = value; }
  // The value fits 16 bits because readAnswer reduces the answer's port modulo 65536.
  const uint16_t& getResPort() const { return resPort; }
  void setResPort(const uint16_t& value) { resPort = value; }
  const std::string& getResToken() const { return resToken; }
  void setResToken(const std::string& value) { resToken = value; }
  const bool& isResEnableAppAcceleration() const { return resEnableAppAcceleration; }
  void setResEnableAppAcceleration(const bool& value) { resEnableAppAcceleration = value; }
  const ResTolvarEncryption& getResTolvarEncryption() const { return resTolvarEncryption; }
  void setResTolvarEncryption(const ResTolvarEncryption& value) { resTolvarEncryption = value; }
  const ResTolvarTunnel& getResTolvarTunnel() const { return resTolvarTunnel; }
  void setResTolvarTunnel(const ResTolvarTunnel& value) { resTolvarTunnel = value; }
  const ResTolvarAccount& getResTolvarAccount() const { return resTolvarAccount; }
  void setResTolvarAccount(const ResTolvarAccount& value) { resTolvarAccount = value; }
  const ResTolvarLocation& getResTolvarLocation() const { return resTolvarLocation; }
  void setResTolvarLocation(const ResTolvarLocation& value) { resTolvarLocation = value; }
  const ResTolvarLastLoginInfo& getResTolvarLastLoginInfo() const { return resTolvarLastLoginInfo; }
  void setResTolvarLastLoginInfo(const ResTolvarLastLoginInfo& value) { resTolvarLastLoginInfo = value; }
  // There is no getter; the flag is read only by genReqBody, which sends it as isMtls.
  void setMtls(const bool& value) { is_mtls = value; }

  std::string genHeaders() override;
  // The request JSON in jsoncpp's styled form (tab indentation, members in name order).
  std::string genReqBody() override;
  // Reads the answer; a malformed one clears the success flag and changes no answer field.
  void parseResBody(const std::string& body) override;

 private:
  ReqTolvarEncryption reqTolvarEncryption;
  ReqTolvarRedundancy reqTolvarRedundancy;
  std::string reqTolvarclientType;
  // Answer fields start at zero, empty or false, and a record whose answer was never read keeps
  // those values.
  uint16_t resPort = 0;
  std::string resToken;
  bool resEnableAppAcceleration = false;
  ResTolvarEncryption resTolvarEncryption;
  ResTolvarTunnel resTolvarTunnel;
  ResTolvarAccount resTolvarAccount;
  ResTolvarLocation resTolvarLocation;
  ResTolvarLastLoginInfo resTolvarLastLoginInfo;
  // Sent as isMtls; false unless setMtls is called, as makeConnectingRequest does with true.
  bool is_mtls = false;
};

// The request the connection's step sends: client "windows", "aes-gcm", redundancy "disable",
// mutual TLS. Also sets pop's encryption, redundancy, FEC counts and transport protocol.
TolvarConnectingIF makeConnectingRequest();

// The connecting step's answer handling: reads the access worker's answer into `pop`.
// 1 when it was read and copied, 0 when it was malformed (pop's tunnel fields then unchanged).
int negotiateV2(int code, std::string body);
