#pragma once

#include <string>

namespace edge_test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "edge-test");
  // Under `base` instead of the system's temporary folder.
  TempDir(const std::string& base, const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Whether the process with this id runs (from /proc; a zombie has ended).
bool processRuns(const std::string& pid);
void writeFile(const std::string& path, const std::string& content);

}  // namespace edge_test
