// The configuration file reader: whatever text lies in the program directory's settings file is
// loaded, every setting read, and a file missing keys or not parsing is repaired and read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/config.h"

namespace {
std::string directory;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory when the system has it: every repaired file is synced to its disk.
  char pattern[] = "/dev/shm/edge-fuzz-config-XXXXXX";
  char fallback[] = "/tmp/edge-fuzz-config-XXXXXX";
  char* made = ::mkdtemp(pattern);
  if (made == nullptr) made = ::mkdtemp(fallback);
  if (made == nullptr) std::abort();
  directory = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  });
  config_path_init(directory.c_str());
  initLog4cpp();
  logger->setPriority(log4cpp::Priority::FATAL);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = configFilePath(conf_file_name);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  clearConfig();
  const int loaded = loadConfig();
  for (const ConfigDefault& d : kConfigDefaults) {
    configString(d.key);
    configInt(d.key);
  }
  if (loaded == -2 || loaded == -3) {
    if (resetConfig() != 0) __builtin_trap();  // a repaired file is always written and read back
    for (const ConfigDefault& d : kConfigDefaults) {
      if (!configHas(d.key)) __builtin_trap();
    }
  }
  return 0;
}
