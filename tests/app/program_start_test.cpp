// Starts the real program from a program directory of its own, as a user would.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/program_start.h"
#include "support/temp_dir.h"

using edge_test::readFile;
using edge_test::TempDir;
namespace fs = std::filesystem;

namespace {

class Program {
 public:
  // `environment`: more NAME=value settings; `ownVarCache`: the program runs in a mount namespace of its
  // own whose /var/cache is an empty file system in memory (seen at /proc/<pid>/root/var/cache).
  Program(const std::string& binary, const std::string& tmpDir,
          const std::vector<std::string>& environment = {}, bool ownVarCache = false) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      ::setenv("TMPDIR", tmpDir.c_str(), 1);  // the instance channel's socket lives here
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::setenv("EDGE_UPDATE_CHECKS", "0", 1);  // no update service here: the program stays on this machine
      for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
      if (ownVarCache && (::unshare(CLONE_NEWNS) != 0 ||
                          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                          ::mount("edge-var-cache", "/var/cache", "tmpfs", 0, "mode=0755") != 0))
        ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    errFd_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }
  // The exit code, or -1 when the program still runs after `timeout`.
  int waitExit(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void kill(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string standardError() {
    std::string out;
    char buf[512];
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(errFd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
};

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ready();
}

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = programDir.file("edge-client");
    fs::copy_file(std::string(EDGE_BINARY_DIR) + "/src/app/edge-client", binary);
  }
  std::string conf() { return readFile(programDir.file("JqYBEX.conf")); }
  std::string log() { return readFile(programDir.file("JqYbex.log")); }

  TempDir programDir{"edge-program"};
  TempDir sockets{"edge-sockets"};
  std::string binary;
};

TEST_F(ProgramStartTest, FirstStartWritesDefaultsAndLogSecondInstanceHandsOver) {
  Program first(binary, sockets.path());
  ASSERT_TRUE(waitFor([&] { return conf().find("aliyun_httpdns_secret") != std::string::npos; }))
      << first.standardError();
  const char* keys[] = {"transport_protocol", "language", "account", "password", "customer", "phoneNumber",
                        "tab2_customer", "tun_name", "remlogin", "v_remlogin", "automatic_login", "enable_route",
                        "enable_acl", "pop_domain", "aliyun_httpdns_account_id", "aliyun_httpdns_secret"};
  std::vector<std::string> lines;
  std::string text = conf();
  const std::regex settingLine(R"((?:^|\n)(\w+) = )");
  for (std::sregex_iterator it(text.begin(), text.end(), settingLine), end; it != end; ++it)
    lines.push_back((*it)[1]);
  ASSERT_EQ(16u, lines.size()) << text;
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(keys[i], lines[i]);
  EXPECT_NE(text.find("transport_protocol = \"udp\";"), std::string::npos);
  EXPECT_NE(text.find("enable_route = 1;"), std::string::npos);

  ASSERT_TRUE(waitFor([&] { return log().find("Updated configuration successfully written to: ") != std::string::npos; }));
  const std::regex logLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d{3} \[[^\]]+\] \[(DEBUG|INFO|WARN|ERROR|CRIT)\] .*$)");
  std::string logText = log();
  size_t start = 0, nl;
  int checked = 0;
  while ((nl = logText.find('\n', start)) != std::string::npos) {
    std::string line = logText.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    start = nl + 1;
    ++checked;
  }
  EXPECT_GE(checked, 2);
  // The host description is gathered in the background and logged when it is ready.
  ASSERT_TRUE(waitFor([&] { return log().find("Error log: the host description is gathered") != std::string::npos; }));
  const size_t logSizeBefore = log().size();

  Program second(binary, sockets.path());
  EXPECT_EQ(0, second.waitExit(std::chrono::seconds(10)));
  EXPECT_TRUE(waitFor([&] { return log().find("window message 0") != std::string::npos; }));
  // The second instance wrote neither log lines nor the configuration: the one new line is the
  // first instance's.
  EXPECT_EQ(text, conf());
  const std::string newLines = log().substr(logSizeBefore);
  EXPECT_EQ(1, std::count(newLines.begin(), newLines.end(), '\n')) << newLines;
  // The window's slots named like automatic connections give no warnings at start.
  const std::string output = first.standardError();
  EXPECT_EQ(output.find("No matching signal"), std::string::npos) << output;
  EXPECT_EQ(log().find("No matching signal"), std::string::npos);
}

TEST_F(ProgramStartTest, SecondStartLoadsTheFileAndAStaleLockDoesNotBlock) {
  {
    Program first(binary, sockets.path());
    ASSERT_TRUE(waitFor([&] { return conf().find("aliyun_httpdns_secret") != std::string::npos; }));
    first.kill(SIGKILL);  // ends without releasing its lock
    first.waitExit(std::chrono::seconds(5));
  }
  ASSERT_TRUE(fs::exists(programDir.file("lockfile.lock")));
  const std::string written = conf();
  const size_t logBefore = log().size();

  Program again(binary, sockets.path());
  // The new instance takes the dead one's lock over: the lock file names it.
  ASSERT_TRUE(waitFor([&] {
    return readFile(programDir.file("lockfile.lock")).rfind(std::to_string(again.pid()) + "\n", 0) == 0;
  }));
  // Its start-up has run to its end (the host description comes last) and it goes on running.
  ASSERT_TRUE(waitFor([&] {
    return log().substr(logBefore).find("Error log: the host description is gathered") != std::string::npos;
  })) << log().substr(logBefore);
  EXPECT_EQ(-1, again.waitExit(std::chrono::milliseconds(0))) << "the restarted program must keep running";
  EXPECT_EQ(written, conf());
  const std::string newLines = log().substr(logBefore);
  EXPECT_EQ(std::string::npos, newLines.find("Configuration file read fail.")) << newLines;
  EXPECT_EQ(std::string::npos, newLines.find("Updated configuration")) << newLines;
}

// Copies in two program directories: each runs as a primary instance (the lock is per directory),
// but the one channel name is the first one's, so a second start of either copy reaches the first.
TEST_F(ProgramStartTest, TwoProgramDirectoriesShareTheFirstOnesChannel) {
  Program first(binary, sockets.path());
  ASSERT_TRUE(waitFor([&] { return log().find("Updated configuration successfully written to: ") != std::string::npos; }))
      << first.standardError();
  TempDir otherDir("edge-program-other");
  const std::string other = otherDir.file("edge-client");
  fs::copy_file(binary, other);
  auto otherLog = [&] { return readFile(otherDir.file("JqYbex.log")); };
  Program copy(other, sockets.path());
  ASSERT_TRUE(waitFor([&] { return otherLog().find("Updated configuration successfully written to: ") != std::string::npos; }))
      << copy.standardError();
  EXPECT_EQ(-1, copy.waitExit(std::chrono::milliseconds(100))) << "the copy runs as a primary instance";

  Program again(other, sockets.path());
  EXPECT_EQ(0, again.waitExit(std::chrono::seconds(10))) << again.standardError();
  EXPECT_TRUE(waitFor([&] { return log().find("window message 0") != std::string::npos; }))
      << "the first copy's window is the one asked for";
  EXPECT_EQ(std::string::npos, otherLog().find("window message")) << otherLog();
}

// No environment variable chooses the update's package folder: one named in EDGE_UPDATE_DIR (as the
// tests once did, and as `sudo -E` or a launcher could pass on) is neither made private nor emptied,
// start after start; nor does a start make the program's own folder, which only a download makes.
TEST_F(ProgramStartTest, TheEnvironmentChoosesNoUpdateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  TempDir plantedRoot("edge-planted");
  const std::string planted = plantedRoot.file("cache");
  ASSERT_TRUE(fs::create_directories(planted + "/tmp/inner"));
  edge_test::writeFile(planted + "/keep.txt", "someone's");
  edge_test::writeFile(planted + "/edge-client_2.10.3_amd64.deb", "someone's");
  edge_test::writeFile(planted + "/tmp/inner/file", "someone's");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(planted))
      names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = entries();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    const size_t logBefore = log().size();
    Program program(binary, sockets.path(), {"EDGE_UPDATE_DIR=" + planted}, true);
    // The window is up and serves its events: a second start (in a /var/cache of its own too) hands
    // over to it.
    ASSERT_TRUE(waitFor([&] {
      return readFile(programDir.file("lockfile.lock")).rfind(std::to_string(program.pid()) + "\n", 0) == 0;
    })) << program.standardError();
    Program second(binary, sockets.path(), {}, true);
    EXPECT_EQ(0, second.waitExit(std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor([&] {
      return log().substr(std::min(logBefore, log().size())).find("window message 0") != std::string::npos;
    })) << program.standardError();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(program.pid()) + "/root/var/cache/edge-client"))
        << "the start made the package folder";
    program.kill(SIGKILL);
    program.waitExit(std::chrono::seconds(10));
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readFile(planted + "/keep.txt"), "someone's");
  }
}

TEST(ProgramDirectory, PathOfMoreThan255BytesIsRefusedWithAClearError) {
  TempDir top("edge-longdir");
  std::string dir = top.path();
  while (dir.size() < 300) dir += "/" + std::string(40, 'd');
  fs::create_directories(dir);
  const std::string binary = dir + "/edge-client";
  fs::copy_file(std::string(EDGE_BINARY_DIR) + "/src/app/edge-client", binary);
  TempDir sockets("edge-sockets");
  Program program(binary, sockets.path());
  EXPECT_EQ(1, program.waitExit(std::chrono::seconds(10)));
  EXPECT_NE(program.standardError().find("at most 255"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/JqYBEX.conf"));
}

TEST(ProgramDirectory, RootRunsOnlyFromADirectoryNoOtherUserCanWrite) {
  TempDir dir("edge-owner");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    uid_t user;
    bool safe;
  };
  const Case cases[] = {
      {"root's own directory", 0755, 0, 0, true},
      {"writable by the group", 0775, 0, 0, false},
      {"writable by everyone", 0777, 0, 0, false},
      {"writable by everyone, sticky", 01777, 0, 0, false},
      {"another user's directory", 0755, 65534, 0, false},
      {"not run as root", 0777, 65534, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), c.mode));
    if (::chown(dir.path().c_str(), c.owner, c.owner) != 0) GTEST_SKIP() << "changing the owner needs root";
    std::string why;
    EXPECT_EQ(c.safe, programDirectoryIsSafe(dir.path(), c.user, why));
    EXPECT_EQ(c.safe, why.empty()) << why;
  }
  ::chown(dir.path().c_str(), 0, 0);
  ::chmod(dir.path().c_str(), 0700);
}

TEST_F(ProgramStartTest, RootRefusesAProgramDirectoryOthersCanWriteWithAClearMessage) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a run as root is refused";
  ASSERT_EQ(0, ::chmod(programDir.path().c_str(), 0777));
  Program program(binary, sockets.path());
  EXPECT_EQ(1, program.waitExit(std::chrono::seconds(10)));
  EXPECT_NE(program.standardError().find("another user can write to this directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(programDir.file("JqYBEX.conf")));
  EXPECT_FALSE(fs::exists(programDir.file("JqYbex.log")));
  ::chmod(programDir.path().c_str(), 0700);
}

}  // namespace
