/*
 * Makes unique temporary folders with mkdtemp and removes them with their contents on destruction,
 * and adds small file helpers and a /proc check of whether a process still runs.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace edge_test {

TempDir::TempDir(const std::string& prefix) : TempDir(std::filesystem::temp_directory_path().string(), prefix) {}

TempDir::TempDir(const std::string& base, const std::string& prefix) {
  std::string pattern = (std::filesystem::path(base) / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, turning "/tmp/edge-test-XXXXXX" into a unique name,
  // which is why a writable copy is passed.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool processRuns(const std::string& pid) {
  if (pid.empty()) return false;
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  // The state letter follows ") " in /proc/<pid>/stat, and the last ')' is searched so a command
  // name containing one is skipped. A missing file has no ')' and gives false.
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

}  // namespace edge_test
