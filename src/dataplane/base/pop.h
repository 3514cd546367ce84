// The connection record: where the access point is, the tokens the controller granted and the
// tunnel parameters of the connecting answer.
#pragma once

#include <cstdint>
#include <string>

inline constexpr unsigned char ENC_NONE = 0;
inline constexpr unsigned char ENC_AES_GCM = 1;
inline constexpr unsigned char ENC_SM4 = 2;
inline constexpr unsigned char RED_NONE = 0;
inline constexpr unsigned char RED_FEC = 1;
inline constexpr unsigned char RED_KCP = 2;
inline constexpr unsigned char RED_KCP_FEC = 3;

struct Pop {
  std::string popIp;
  uint16_t negotiationPort = 0;
  uint16_t knockPort = 0;
  std::string mtlsDomain;
  std::string auth_domain;
  std::string accessToken;
  std::string refreshToken;
  std::string transportProtocol;
  uint16_t transportPort = 0;
  char transportToken[4] = {0, 0, 0, 0};
  bool enableAppAcceleration = false;
  char encryptionType = 0;
  std::string aesKey;
  std::string aesIv;
  std::string aesAad;
  std::string sm4Key;
  std::string sm4Iv;
  char redundancyType = 0;
  uint32_t fecSource = 0;
  uint32_t fecRepair = 0;
  std::string clientIp;
  std::string netmask;
  std::string serverIp;
  std::string dns1;
  std::string dns2;
  std::string tunnelCidr;
  std::string customerTitle;
  std::string customerLogo;
  std::string error_description;
  std::string error;
  std::string cur_country;
  std::string cur_province;
  std::string cur_city;
  std::string cur_county;
  std::string cur_countryCode;
  std::string last_time;
  std::string last_clientType;
  std::string last_country;
  std::string last_province;
  std::string last_city;
  std::string last_county;
  std::string last_countryCode;
};

// The connection record of the process: written by the connection control and the access worker,
// read by the data plane when it sets a connection up.
extern Pop pop;
