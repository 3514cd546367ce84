/*
 * Runs commands and children inside Linux network namespaces, links namespaces with veth pairs,
 * and starts children that see a private copy of /etc. Every namespace operation is an "ip"
 * command forked through runCommand, which collects the command's combined output and exit code.
 * The first NetNs of a process registers an exit handler that deletes every namespace bearing this
 * run's prefix, and each NetNs destructor stops the children its spawn started before deleting its
 * namespace. EnterNetNs moves only the calling thread, so runInNetNs does its work on a thread of
 * its own. PrivateEtcChild copies /etc when constructed; its start and startProgram fork one child
 * that mounts that copy over /etc, and wait or the destructor reaps it.
 */
#include "support/netns.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace edge_test {
namespace {

const char kPrefix[] = "edge-";

// The pointers point into the strings of argv, so the result is only usable while argv lives
// unchanged; the trailing nullptr ends the list as execvp needs.
std::vector<char*> toArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Shell convention: the exit code, or 128 plus the signal, so a SIGKILL (9) gives 137; -1 for any
// other status.
int statusToCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> withIpNetnsExec(const std::string& ns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Waits for pid up to timeoutMs; returns true with *status filled when it ended.
bool waitFor(pid_t pid, int timeoutMs, int* status) {
  // Polls every 10 ms rather than blocking, so the time-out holds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // For ECHILD (already reaped, or never a child) this reports an end without touching *status.
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGTERM with a 3 s grace, then SIGKILL and another 3 s; returns the raw wait status, not
// statusToCode's code, and 0 if neither wait saw the end.
int terminate(pid_t pid) {
  int status = 0;
  ::kill(pid, SIGTERM);
  if (!waitFor(pid, 3000, &status)) {
    ::kill(pid, SIGKILL);
    waitFor(pid, 3000, &status);
  }
  return status;
}

// "ip netns pids" lists one pid per line; they are killed without being waited for, since most are
// not this process's children.
void killProcessesIn(const std::string& ns) {
  CommandResult pids = runCommand({"ip", "netns", "pids", ns});
  std::istringstream in(pids.output);
  pid_t pid;
  while (in >> pid) ::kill(pid, SIGKILL);
}

// Processes go first so that none is still running in the namespace when its name is removed.
void deleteNamespace(const std::string& ns) {
  killProcessesIn(ns);
  runCommand({"ip", "netns", "delete", ns});
}

std::once_flag cleanupOnce;

}  // namespace

// Standard output and error share one pipe and standard input is /dev/null. The pipe is read to
// its end before waitpid, so a child writing more than the pipe holds never blocks. On a pipe or
// fork failure the default result comes back unchanged.
CommandResult runCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  std::vector<char*> args = toArgv(argv);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  // A failed exec exits 127, which statusToCode passes through unchanged.
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = statusToCode(status);
  return result;
}

// Same checks in the same order as canMakeNamespaces; the last reason means the probe namespace
// itself failed.
std::string namespaceSkipReason() {
  if (::geteuid() != 0) return "not root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  return "cannot make a network namespace";
}

bool canMakeNamespaces() {
  // Computed once per process: a real probe namespace is made, runs "true" and is deleted by its
  // destructor; a failed "ip netns add" throws, which gives false.
  static const bool can = [] {
    if (::geteuid() != 0) return false;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return false;
    try {
      NetNs probe;
      return probe.exec({"true"}).ok();
    } catch (...) {
      return false;
    }
  }();
  return can;
}

const std::string& runPrefix() {
  // The pid alone does not tell runs apart: another run (another developer's, in another pid
  // namespace) may have the same one. A random part per run does.
  // Never destroyed: the clean-up at exit reads it.
  static const std::string* prefix = [] {
    std::random_device random;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    // The result looks like "edge-4242-1a2b3c4d-", to which each NetNs adds its counter.
    return new std::string(std::string(kPrefix) + std::to_string(::getpid()) + "-" + tag + "-");
  }();
  return *prefix;
}

// The pid inside the inherited prefix matches only the process that made it, so a forked child
// deletes nothing.
void removeOwnNamespaces() {
  // A forked child that exits normally runs this too: the namespaces are its parent's.
  if (runPrefix().rfind(std::string(kPrefix) + std::to_string(::getpid()) + "-", 0) != 0) return;
  std::error_code ec;
  std::vector<std::string> own;
  // A missing /run/netns only sets ec and yields no entries; names are collected first so the
  // directory is not changed while being iterated.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(runPrefix(), 0) == 0) own.push_back(name);
  }
  for (const std::string& name : own) deleteNamespace(name);
}

NetNs::NetNs() {
  // Whatever a test of this run leaves (a failed assertion skipping a destructor) goes at exit.
  std::call_once(cleanupOnce, [] { std::atexit(removeOwnNamespaces); });
  static std::atomic<int> counter{0};
  // The counter is shared by all threads, so names stay unique within a run: prefix plus 0, 1, 2
  // and so on.
  name_ = runPrefix() + std::to_string(counter++);
  CommandResult r = runCommand({"ip", "netns", "add", name_});
  if (!r.ok()) throw std::runtime_error("ip netns add " + name_ + " failed: " + r.output);
}

// Each spawned child may take up to 6 s to end; anything else left in the namespace is then killed
// outright.
NetNs::~NetNs() {
  for (pid_t pid : children_) terminate(pid);
  deleteNamespace(name_);
}

CommandResult NetNs::exec(const std::vector<std::string>& argv) const {
  return runCommand(withIpNetnsExec(name_, argv));
}

// A failure is a non-fatal test failure; the output comes back either way.
std::string NetNs::execOk(const std::vector<std::string>& argv) const {
  CommandResult r = exec(argv);
  if (!r.ok()) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << "in " << name_ << ": " << line << "-> " << r.status << "\n" << r.output;
  }
  return r.output;
}

// Output is appended to logFile, or discarded when it is empty. A failed fork returns -1 and
// records nothing; every other pid is kept for stop and the destructor.
pid_t NetNs::spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<std::string> full = withIpNetnsExec(name_, argv);
  std::vector<char*> args = toArgv(full);
  std::string out = logFile.empty() ? "/dev/null" : logFile;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  children_.push_back(pid);
  return pid;
}

// Only pids from this namespace's spawn are stopped (raw wait status); any other gives -1.
int NetNs::stop(pid_t pid) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (*it == pid) {
      children_.erase(it);
      return terminate(pid);
    }
  }
  return -1;
}

void NetNs::loopbackUp() const { execOk({"ip", "link", "set", "lo", "up"}); }

VethLink connectVeth(const NetNs& a, const std::string& cidrA, const NetNs& b, const std::string& cidrB,
                     const std::string& nameA, const std::string& nameB) {
  // Made inside a from the start, so the host never sees either end and names cannot collide.
  CommandResult r = runCommand({"ip", "-n", a.name(), "link", "add", nameA, "type", "veth", "peer", "name",
                                nameB, "netns", b.name()});
  // The names come back even on failure, with no addresses or links set up.
  if (!r.ok()) {
    ADD_FAILURE() << "veth " << nameA << "/" << nameB << ": " << r.output;
    return {nameA, nameB};
  }
  a.execOk({"ip", "addr", "add", cidrA, "dev", nameA});
  b.execOk({"ip", "addr", "add", cidrB, "dev", nameB});
  a.execOk({"ip", "link", "set", nameA, "up"});
  b.execOk({"ip", "link", "set", nameB, "up"});
  return {nameA, nameB};
}

VethLink connectThroughGateway(const NetNs& client, const std::string& clientCidr, const NetNs& server,
                               const std::string& serverCidr, const std::string& gateway) {
  // Fixed device names, so a namespace can take part in only one such link. The gateway must lie
  // in the client's subnet for the default route to be accepted.
  VethLink link = connectVeth(client, clientCidr, server, serverCidr, "uplink", "pop0");
  server.execOk({"ip", "addr", "add", gateway + "/24", "dev", link.nameB});
  client.execOk({"ip", "route", "add", "default", "via", gateway});
  return link;
}

EnterNetNs::EnterNetNs(const NetNs& ns) {
  // setns changes only the calling thread, so the thread's own namespace is the one kept for going
  // back.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
  // ok_ is set only when both opens succeed and the switch works.
  if (original_ >= 0 && target >= 0) ok_ = ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!ok_) ADD_FAILURE() << "cannot enter " << ns.name() << ": " << std::strerror(errno);
}

EnterNetNs::~EnterNetNs() {
  if (original_ < 0) return;
  if (ok_ && ::setns(original_, CLONE_NEWNET) != 0) {
    // A thread left in a test namespace would leak into later tests: better stop here.
    std::abort();
  }
  ::close(original_);
}

void runInNetNs(const NetNs& ns, const std::function<void()>& fn) {
  // A fresh thread keeps the caller's thread out of the namespace; the join keeps the captured
  // references valid, and fn is skipped when entering failed.
  std::thread worker([&] {
    EnterNetNs inside(ns);
    if (inside.ok()) fn();
  });
  worker.join();
}

PrivateEtcChild::PrivateEtcChild() {
  std::string pattern = (fs::temp_directory_path() / "edge-etc-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  etcCopy_ = root_ + "/etc";
  std::error_code ec;
  fs::create_directory(etcCopy_, ec);
  // Copy entry by entry so that an unreadable or special file does not stop the rest.
  for (auto it = fs::recursive_directory_iterator("/etc", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An iteration error ends the copy; errors on single entries are ignored.
    if (ec) break;
    fs::path rel = it->path().lexically_relative("/etc");
    fs::path dst = fs::path(etcCopy_) / rel;
    std::error_code one;
    if (it->is_symlink(one)) {
      // Links are copied as links and not followed into.
      fs::copy_symlink(it->path(), dst, one);
      it.disable_recursion_pending();
    } else if (it->is_directory(one)) {
      fs::create_directories(dst, one);
    } else if (it->is_regular_file(one)) {
      fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, one);
      fs::permissions(dst, fs::status(it->path(), one).permissions(), one);
    }
  }
}

PrivateEtcChild::~PrivateEtcChild() {
  // No SIGTERM here: the child is killed at once before the copy is removed.
  if (pid_ > 0) {
    int status;
    ::kill(pid_, SIGKILL);
    waitFor(pid_, 3000, &status);
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

namespace {
// In the child: own mount namespace, nothing propagating back, the copy over /etc.
bool enterPrivateEtc(const char* etcCopy) {
  // Making / recursively private before the bind keeps the /etc mount from propagating to the
  // host's mount namespace. A failure exits 120, apart from exec's 127.
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(etcCopy, "/etc", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}
}  // namespace

// fn's return value becomes the exit code; _exit skips exit handlers, so the child never runs the
// namespace clean-up. pid_ holds only the latest child.
pid_t PrivateEtcChild::start(const std::function<int()>& fn) {
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!enterPrivateEtc(etcCopy_.c_str())) ::_exit(120);
    ::_exit(fn());
  }
  return pid_;
}

pid_t PrivateEtcChild::startProgram(const std::vector<std::string>& argv, const std::string& outputFile,
                                    const std::vector<std::string>& extraEnv) {
  std::vector<char*> args = toArgv(argv);
  // The environment is built before the fork: this process's variables, then extraEnv.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> env = toArgv(envStrings);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (!outputFile.empty()) {
      // The O_CLOEXEC descriptor closes at exec, while its dup2 copies on standard output and
      // error remain.
      int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
    }
    if (!enterPrivateEtc(etcCopy_.c_str())) ::_exit(120);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid_;
}

void PrivateEtcChild::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Returns the raw wait status, or -1 with no child; pid_ is cleared so the destructor does not
// kill again.
int PrivateEtcChild::wait(int timeoutMs) {
  int status = -1;
  if (pid_ <= 0) return status;
  if (!waitFor(pid_, timeoutMs, &status)) {
    ::kill(pid_, SIGKILL);
    waitFor(pid_, 3000, &status);
  }
  pid_ = -1;
  return status;
}

// Changes only the private copy: the PEM is appended to the bundle and the certificate is also
// stored under its subject hash with ".0", the name OpenSSL's hashed directory lookup uses.
// Returns "" on success, else the error.
std::string PrivateEtcChild::addSystemTrust(const std::string& caPath) {
  namespace fs = std::filesystem;
  const std::string certs = etcFile("ssl/certs");
  std::error_code ec;
  fs::create_directories(certs, ec);
  const std::string bundle = certs + "/ca-certificates.crt";
  const std::string pem = readFile(caPath);
  if (pem.empty()) return "cannot read " + caPath;
  writeFile(bundle, (fs::exists(bundle) ? readFile(bundle) : "") + pem);
  const CommandResult hash = runCommand({"openssl", "x509", "-hash", "-noout", "-in", caPath});
  if (!hash.ok()) return "openssl x509 -hash: " + hash.output;
  const std::string link = certs + "/" + hash.output.substr(0, hash.output.find('\n')) + ".0";
  fs::remove(link, ec);
  if (!fs::copy_file(caPath, link, ec)) return "cannot write " + link + ": " + ec.message();
  return "";
}

int PrivateEtcChild::runOwnTest(const std::string& testName, const std::string& outputFile,
                                const std::vector<std::string>& extraEnv, int timeoutMs) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Reruns this test binary for one test; disabled tests are allowed so a disabled test can serve
  // as the child's body.
  startProgram({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + testName}, outputFile, extraEnv);
  return wait(timeoutMs);
}

}  // namespace edge_test
