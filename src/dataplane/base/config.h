// Program settings (the libconfig file in the program directory), the set-up of the log in it, and
// the constants that every part of the client shares. The log itself is base/log.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <libconfig.h++>

// File names, appended to the program directory.
inline constexpr const char* conf_file_name = "/JqYBEX.conf";
inline constexpr const char* log_file_name = "/JqYbex.log";
inline constexpr const char* log_conf_file_name = "/log4cpp.conf";
// Default TUN device name; the route step looks the tunnel interface up by it.
inline constexpr const char* tun_name = "tun_ybex";

// Deployment values (see deploy/).
extern const char* const popDomain_name;
extern const char* const caCrt;

// Failure codes of the connection steps.
inline constexpr uint8_t CONF_FILE_ERROR = 1;
inline constexpr uint8_t POP_NOT_FOUND = 2;
inline constexpr uint8_t AUTH_ERROR = 3;
inline constexpr uint8_t NEGOTIATION_ERROR = 4;
inline constexpr uint8_t TUN_ERROR = 5;
inline constexpr uint8_t TRANSPORT_ERROR = 6;

inline constexpr size_t kConfigPathCapacity = 256;

extern char config_path[kConfigPathCapacity];
extern libconfig::Config kestanCfg;
extern int checkcfg_error;
extern bool multithreading;
// The login tab's index (0 password, 2 SMS code): the window writes it, the engine reads it.
extern std::atomic<int> currentLoginType;

// Copies the program directory. Returns 0, or -1 (and leaves config_path unchanged) when the
// directory does not fit in 255 bytes.
int config_path_init(const char* dir);
// Sets the log up from the program directory's log configuration, or a rolling file there.
void initLog4cpp();
// 0 on success, -1 unreadable, -2 a required key missing, -3 parse error.
int loadConfig();
bool checkConfigKey(const std::string& key);
// Writes the defaults for every setting the loaded file lacks, keeping the user's settings; a file
// that could not be parsed is first kept as "<file>.bak". 0 on success, 1 when writing failed.
int resetConfig();
// type 0: value is a NUL-terminated string; otherwise value points to an int.
int setConfigItem(const char* key, void* value, int type, int save);

// Reads a root setting; a missing setting, or one of another type, gives the fallback.
std::string configString(const char* key, const std::string& fallback = std::string());
int configInt(const char* key, int fallback = 0);
bool configHas(const char* key);
// Drops every setting held in memory (the file stays as it is).
void clearConfig();

// Full path of a file in the program directory (name starts with '/').
std::string configFilePath(const char* name);

// Default of one setting written by resetConfig, in file order.
struct ConfigDefault {
  const char* key;
  libconfig::Setting::Type type;
  const char* stringValue;
  int intValue;
};
extern const ConfigDefault kConfigDefaults[16];
