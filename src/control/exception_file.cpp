/*
 * Holds the exception file's shared lock and builds its path under config_path.
 */
#include "control/exception_file.h"

#include "dataplane/base/config.h"

std::mutex& exceptionFileMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string exceptionFilePath() { return std::string(config_path) + exception_file_name; }
