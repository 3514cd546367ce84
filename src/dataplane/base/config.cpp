#include "dataplane/base/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/PropertyConfigurator.hh>
#include <log4cpp/RollingFileAppender.hh>

#include "base/log.h"
#include "edge_deployment.h"

const char* const popDomain_name = deployment::kPopDomain;
const char* const caCrt = deployment::kCaCertPem;

char config_path[kConfigPathCapacity] = {0};
libconfig::Config kestanCfg;
int checkcfg_error = 0;
bool multithreading = false;
std::atomic<int> currentLoginType{0};

namespace {

using Type = libconfig::Setting::Type;

// Readers on engine threads and writers on the GUI thread meet here.
std::recursive_mutex configMutex;

const char* const kRequiredKeys[] = {"transport_protocol", "language", "account", "customer",
                                     "password", "phoneNumber", "tab2_customer", "tun_name"};

std::string confFile() { return configFilePath(conf_file_name); }

// libconfig writes the whole file through stdio; write a private temporary file and rename it over
// the old one so that a failed write never leaves a half-written configuration behind. The temporary
// file is made anew (never an existing file, never through a link someone planted) in the same
// directory, and the rename replaces a link at the final name instead of following it.
bool writeConfig(libconfig::Config& cfg, const std::string& path) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  bool ok = true;
  try {
    cfg.write(f);
  } catch (const libconfig::ConfigException&) {
    ok = false;
  }
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(::fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// The fallback log: a rolling file that is never opened through a symbolic link, neither at start
// nor when it rolls over.
class NoFollowRollingFileAppender : public log4cpp::RollingFileAppender {
 public:
  NoFollowRollingFileAppender(const std::string& name, const std::string& fileName, size_t maxFileSize,
                              unsigned int maxBackupIndex, mode_t mode)
      : RollingFileAppender(name, fileName, maxFileSize, maxBackupIndex, true, mode) {
    _flags |= O_NOFOLLOW | O_CLOEXEC;
    reopen();
  }
};

// Creates the log file, or opens the one there, without following a link; false when the name is
// a link or anything but a plain file.
bool logFileIsPlain(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return false;
  struct stat st {};
  const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return plain;
}

// Copies `from` to `to` through a new private file renamed into place (never through a link at `to`).
bool keepCopy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string tmp = to + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

void addDefault(libconfig::Setting& root, const ConfigDefault& d) {
  libconfig::Setting& s = root.add(d.key, d.type);
  if (d.type == Type::TypeString)
    s = d.stringValue;
  else
    s = d.intValue;
}

// False when the setting is not a scalar (nothing is copied).
bool copySetting(libconfig::Setting& root, const libconfig::Setting& from) {
  switch (from.getType()) {
    case Type::TypeInt: root.add(from.getName(), Type::TypeInt) = static_cast<int>(from); break;
    case Type::TypeInt64:
      root.add(from.getName(), Type::TypeInt64) = static_cast<long long>(from);
      break;
    case Type::TypeFloat: root.add(from.getName(), Type::TypeFloat) = static_cast<double>(from); break;
    case Type::TypeBoolean: root.add(from.getName(), Type::TypeBoolean) = static_cast<bool>(from); break;
    case Type::TypeString:
      root.add(from.getName(), Type::TypeString) = static_cast<const char*>(from);
      break;
    default: return false;  // the client keeps only scalars at the root
  }
  return true;
}

}  // namespace

const ConfigDefault kConfigDefaults[16] = {
    {"transport_protocol", Type::TypeString, "udp", 0},
    {"language", Type::TypeString, "zh_cn", 0},
    {"account", Type::TypeString, "", 0},
    {"password", Type::TypeString, "", 0},
    {"customer", Type::TypeString, "", 0},
    {"phoneNumber", Type::TypeString, "", 0},
    {"tab2_customer", Type::TypeString, "", 0},
    {"tun_name", Type::TypeString, tun_name, 0},
    {"remlogin", Type::TypeInt, nullptr, 0},
    {"v_remlogin", Type::TypeInt, nullptr, 0},
    {"automatic_login", Type::TypeInt, nullptr, 0},
    {"enable_route", Type::TypeInt, nullptr, 1},
    {"enable_acl", Type::TypeInt, nullptr, 1},
    {"pop_domain", Type::TypeString, deployment::kPopDomain, 0},
    {"aliyun_httpdns_account_id", Type::TypeString, deployment::kHttpDnsAccountId, 0},
    {"aliyun_httpdns_secret", Type::TypeString, deployment::kHttpDnsSecret, 0},
};

std::string configFilePath(const char* name) { return std::string(config_path) + name; }

int config_path_init(const char* dir) {
  size_t n = dir ? std::strlen(dir) : 0;
  if (n >= kConfigPathCapacity) {
    // The log lives in this very directory: there is none yet to write to.
    std::fprintf(stderr, "The program directory path is %zu bytes long; at most %zu are supported.\n", n,
                 kConfigPathCapacity - 1);
    return -1;
  }
  std::memcpy(config_path, dir, n);
  config_path[n] = '\0';
  return 0;
}

void initLog4cpp() {
  try {
    log4cpp::PropertyConfigurator::configure(configFilePath(log_conf_file_name));
    logger = &log4cpp::Category::getRoot();
    return;
  } catch (const log4cpp::ConfigureFailure&) {
    // No usable log configuration: fall back to the rolling file in the program directory.
  }
  const std::string logPath = configFilePath(log_file_name);
  log4cpp::Appender* appender = nullptr;
  const bool plain = logFileIsPlain(logPath, 00644);
  if (plain) {
    appender = new NoFollowRollingFileAppender("RollingFileAppender", logPath, 52428800, 7, 00644);
  } else {
    // Never write the log into whatever a link at its name points to: the lines go to standard
    // error instead.
    appender = new log4cpp::OstreamAppender("RollingFileAppender", &std::cerr);
  }
  auto* layout = new log4cpp::PatternLayout();
  layout->setConversionPattern("%d{%Y-%m-%d %H:%M:%S %l} [%t] [%p] %m%n");
  appender->setLayout(layout);
  log4cpp::Category& root = log4cpp::Category::getInstance("root");
  root.removeAllAppenders();
  root.addAppender(appender);
  root.setPriority(log4cpp::Priority::DEBUG);
  logger = &root;
  if (!plain) logger->warn("The log file %s is not a plain file (a link?); logging to standard error.", logPath.c_str());
}

bool checkConfigKey(const std::string& key) {
  std::lock_guard lock(configMutex);
  if (kestanCfg.exists(key)) return true;
  logger->error("%s not found in configuration file", key.c_str());
  checkcfg_error = -2;
  return false;
}

int loadConfig() {
  std::lock_guard lock(configMutex);
  checkcfg_error = 0;
  const std::string path = confFile();
  try {
    kestanCfg.readFile(path.c_str());
  } catch (const libconfig::FileIOException&) {
    logger->error("Configuration file read fail.");
    return checkcfg_error = -1;
  } catch (const libconfig::ParseException& e) {
    logger->error("Parse error at %s: %d - %s", e.getFile() ? e.getFile() : path.c_str(), e.getLine(),
                  e.getError());
    return checkcfg_error = -3;
  }
  for (const char* key : kRequiredKeys)
    if (!checkConfigKey(key)) break;
  if (checkcfg_error == 0) multithreading = true;
  return checkcfg_error;
}

int resetConfig() {
  std::lock_guard lock(configMutex);
  const std::string path = confFile();

  // Keep what the user had: after a missing key only the missing defaults are added. A file that
  // did not parse is kept aside before it is replaced.
  libconfig::Config fresh;
  libconfig::Setting& root = fresh.getRoot();
  const bool keepSettings = (checkcfg_error == -2);
  if (checkcfg_error == -3) {
    if (!keepCopy(path, path + ".bak")) logger->warn("Could not keep a copy of the unreadable configuration file");
    else logger->warn("Unreadable configuration file kept as %s.bak", path.c_str());
  }
  const libconfig::Setting& old = kestanCfg.getRoot();
  for (const ConfigDefault& d : kConfigDefaults) {
    // A setting of the user's that is a group or a list cannot stand for the default.
    if (!(keepSettings && old.exists(d.key) && copySetting(root, old[d.key]))) addDefault(root, d);
  }
  if (keepSettings) {
    for (int i = 0; i < old.getLength(); ++i) {
      const libconfig::Setting& s = old[i];
      if (s.getName() && !root.exists(s.getName())) copySetting(root, s);
    }
  }

  if (!writeConfig(fresh, path)) {
    logger->info("I/O error while writing file: %s", path.c_str());
    return 1;
  }
  logger->info("Updated configuration successfully written to: ");
  try {
    kestanCfg.readFile(path.c_str());
  } catch (const libconfig::ConfigException&) {
    logger->error("Configuration file read fail.");
    return 1;
  }
  checkcfg_error = 0;
  multithreading = true;
  return 0;
}

int setConfigItem(const char* key, void* value, int type, int save) {
  std::lock_guard lock(configMutex);
  libconfig::Setting& root = kestanCfg.getRoot();
  if (root.exists(key)) root.remove(key);
  if (type == 0) {
    root.add(key, Type::TypeString) = static_cast<const char*>(value);
  } else {
    root.add(key, Type::TypeInt) = *static_cast<int*>(value);
  }
  if (save) {
    const std::string path = confFile();
    if (!writeConfig(kestanCfg, path)) {
      logger->info("I/O error while writing file: %s", path.c_str());
      return 1;
    }
  }
  return 0;
}

std::string configString(const char* key, const std::string& fallback) {
  std::lock_guard lock(configMutex);
  const libconfig::Setting& root = kestanCfg.getRoot();
  if (!root.exists(key)) return fallback;
  const libconfig::Setting& s = root[key];
  if (s.getType() != Type::TypeString) return fallback;
  return static_cast<const char*>(s);
}

int configInt(const char* key, int fallback) {
  std::lock_guard lock(configMutex);
  const libconfig::Setting& root = kestanCfg.getRoot();
  if (!root.exists(key)) return fallback;
  const libconfig::Setting& s = root[key];
  if (s.getType() == Type::TypeInt) return static_cast<int>(s);
  if (s.getType() == Type::TypeInt64) return static_cast<int>(static_cast<long long>(s));
  if (s.getType() == Type::TypeBoolean) return static_cast<bool>(s) ? 1 : 0;
  return fallback;
}

bool configHas(const char* key) {
  std::lock_guard lock(configMutex);
  return kestanCfg.getRoot().exists(key);
}

void clearConfig() {
  std::lock_guard lock(configMutex);
  libconfig::Setting& root = kestanCfg.getRoot();
  while (root.getLength() > 0) root.remove(0u);
}
