/*
 * Makes a child cgroup v2 named after the process ID, inside the cgroup the process runs in, and
 * keeps descriptors to its cgroup.procs, cgroup.kill and cgroup.events. make() reads
 * /proc/self/cgroup for this process's cgroup path and maps it through /proc/self/mountinfo to a
 * folder under a cgroup2 mount. A child calls enter() before exec. The supervisor then uses kill()
 * and waitEmpty(), which reads populated from cgroup.events. remove(), which the destructor also
 * calls, closes the descriptors and removes the folder.
 */
#include "own_cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Monotonic milliseconds, so waitEmpty()'s bound ignores changes of wall-clock time.
long long nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A path as /proc/self/mountinfo writes it: blanks, tabs, line feeds and backslashes as octal escapes.
std::string unescaped(const std::string& text) {
  // Each backslash is followed by three octal digits: "a\040b" becomes "a b".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// This process's cgroup in the v2 hierarchy ("0::PATH" in /proc/self/cgroup); empty when it has none.
std::string ownCgroupPath() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

// Where the v2 hierarchy shows `cgroup`: the folder below a cgroup2 mount whose root holds it.
std::string cgroupFolder(const std::string& cgroup) {
  std::ifstream file("/proc/self/mountinfo");
  std::string line;
  while (std::getline(file, line)) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    before >> id >> parent >> device >> root >> mountPoint;
    root = unescaped(root);
    mountPoint = unescaped(mountPoint);
    // A mount rooted at "/" shows the whole hierarchy: cgroup "/a/b" under mount "/sys/fs/cgroup"
    // gives "/sys/fs/cgroup/a/b", and cgroup "/" gives the mount point alone.
    if (root == "/") return mountPoint + (cgroup == "/" ? "" : cgroup);
    if (cgroup == root) return mountPoint;
    // For a mount rooted at "/a", cgroup "/a/b" gives the mount point + "/b"; the added "/" keeps
    // "/ab" from matching "/a".
    if (cgroup.rfind(root + "/", 0) == 0) return mountPoint + cgroup.substr(root.size());
  }
  // Empty when no cgroup2 mount shows the cgroup; make() then reports that there is no hierarchy.
  return {};
}

bool writeText(int fd, const char* text) {
  const size_t size = std::strlen(text);
  // True only when the whole text went in with one write at offset 0.
  return ::pwrite(fd, text, size, 0) == static_cast<ssize_t>(size);
}

std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

OwnCgroup::~OwnCgroup() { remove(); }

bool OwnCgroup::make(std::string& why) {
  const std::string cgroup = ownCgroupPath();
  const std::string parent = cgroup.empty() ? std::string() : cgroupFolder(cgroup);
  if (parent.empty()) {
    why = "no cgroup v2 hierarchy holds this process";
    return false;
  }
  // The process ID keeps two supervisors' cgroups apart; a folder left with the same name makes
  // mkdir fail with EEXIST.
  const std::string path = parent + "/edge-install-" + std::to_string(::getpid());
  if (::mkdir(path.c_str(), 0700) != 0) {
    why = "no cgroup of its own (" + path + ": " + std::strerror(errno) + ")";
    return false;
  }
  m_path = path;
  m_procs = ::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  m_kill = ::open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  m_events = ::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (m_procs < 0 || m_kill < 0 || m_events < 0) {
    why = "no cgroup of its own that can be ended at once (" + path + ": " +
          (m_kill < 0 && errno == ENOENT ? std::string("no cgroup.kill") : std::strerror(errno)) + ")";
    // Closes what did open and removes the still-empty folder, so a failed make() leaves nothing
    // behind.
    remove();
    return false;
  }
  return true;
}

// Writing "0" to cgroup.procs moves the writing process itself.
bool OwnCgroup::enter() const { return writeText(m_procs, "0"); }

std::vector<pid_t> OwnCgroup::members() const {
  std::vector<pid_t> pids;
  // Reads by path, one process ID per line; an unreadable file gives an empty list.
  std::istringstream text(readText(m_path + "/cgroup.procs"));
  long pid = 0;
  while (text >> pid)
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool OwnCgroup::populated() const {
  char buffer[256];
  // pread at offset 0 makes the one descriptor show the current contents on every call; a failed
  // or empty read falls back to the member list.
  const ssize_t n = ::pread(m_events, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return !members().empty();
  buffer[n] = '\0';
  return std::strstr(buffer, "populated 1") != nullptr;
}

// A failed write is ignored; waitEmpty() shows whether the processes ended.
void OwnCgroup::kill() const { (void)writeText(m_kill, "1"); }

bool OwnCgroup::waitEmpty(long long boundMs) const {
  const long long end = nowMs() + boundMs;
  // Each poll waits at most 20 ms, so populated is checked again even without an event; a boundMs
  // of 0 checks once.
  while (populated()) {
    if (nowMs() >= end) return false;
    // cgroup.events signals a change of "populated" as a priority event.
    pollfd fd{m_events, POLLPRI, 0};
    ::poll(&fd, 1, 20);
  }
  return true;
}

void OwnCgroup::remove() {
  for (int* fd : {&m_procs, &m_kill, &m_events}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // rmdir fails while the cgroup still has processes; m_path is cleared either way, so a second
  // remove() does nothing.
  if (!m_path.empty()) ::rmdir(m_path.c_str());
  m_path.clear();
}
