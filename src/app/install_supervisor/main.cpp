// edge-install-supervisor: runs one program (the package installer and its helpers) so that nothing
// it starts outlives it.
//
//   edge-install-supervisor BOUND_MS GRACE_MS PROGRAM [ARGUMENT...]
//
// The supervisor leads a session of its own, so that the program has no controlling terminal (a
// maintainer script that reads /dev/tty fails at once instead of being stopped), and is a child
// subreaper, so that whatever the program starts stays below it even when it detaches (setsid,
// double fork). PROGRAM (an absolute path; no shell, no search) runs with the arguments as given and
// the supervisor's standard input, output and error.
//
// When the program has ended, and also when BOUND_MS passes first or the supervisor is told to stop
// (SIGTERM, SIGINT, SIGHUP), every process still below the supervisor gets SIGTERM; after GRACE_MS
// whatever is left gets SIGKILL (the grace period is waited for in full even when the program itself
// ends during it). Nothing of the tree outlives the supervisor.
//
// Report on standard error, among the program's own lines there, one line each beginning with
// "edge-install-supervisor: ": "bound passed after BOUND_MS ms", "stop requested", "ended: PID
// (NAME), ..." (SIGTERM sent), "killed: PID (NAME), ..." (SIGKILL sent), and last "result: exit
// CODE", "result: signal NUMBER", "result: timeout", "result: stopped" or "result: not started:
// WHY". The result line is written once nothing of the program's tree is left, so nothing can write
// after it: the last result line is the supervisor's. The exit status is the program's (0 only when
// it ended with 0 within its bound).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Process {
  pid_t pid;
  std::string name;
};

long long nowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void report(const std::string& line) {
  const std::string text = "edge-install-supervisor: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The live processes below `root` (its children, theirs, ...), read from /proc. A process that has
// ended but not been reaped yet (a zombie) is not live.
std::vector<Process> descendants(pid_t root) {
  struct Entry {
    pid_t parent;
    std::string name;
    bool live;
  };
  std::map<pid_t, Entry> all;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buffer, static_cast<size_t>(n));
    // "pid (name) state ppid ...": the name may hold blanks and brackets, so read from its end.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    all[static_cast<pid_t>(pid)] = {parent, stat.substr(open + 1, close - open - 1), state != 'Z' && state != 'X'};
  }
  ::closedir(proc);
  std::vector<Process> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const auto& [pid, entry] : all) {
      if (entry.parent != parent) continue;
      parents.push_back(pid);
      if (entry.live) found.push_back({pid, entry.name});
    }
  }
  return found;
}

std::string names(const std::vector<Process>& processes) {
  std::string text;
  for (const Process& process : processes)
    text += (text.empty() ? "" : ", ") + std::to_string(process.pid) + " (" + process.name + ")";
  return text;
}

class Supervisor {
 public:
  Supervisor(long long boundMs, long long graceMs) : m_boundMs(boundMs), m_graceMs(graceMs) {}

  int run(char** program) {
    if (::setsid() < 0) return notStarted(std::string("no session of its own: ") + std::strerror(errno));
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return notStarted(std::string("no subreaper: ") + std::strerror(errno));
    sigset_t old;
    sigemptyset(&m_signals);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&m_signals, signal);
    ::sigprocmask(SIG_BLOCK, &m_signals, &old);
    // Reports the program's own failure to start through this pipe (closed by a successful exec).
    int startPipe[2];
    if (::pipe2(startPipe, O_CLOEXEC) != 0) return notStarted(std::string("no pipe: ") + std::strerror(errno));
    m_program = ::fork();
    if (m_program < 0) return notStarted(std::string("no process: ") + std::strerror(errno));
    if (m_program == 0) {
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      ::execv(program[0], program);
      const int error = errno;
      (void)!::write(startPipe[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(startPipe[1]);
    int error = 0;
    const bool execFailed = ::read(startPipe[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(startPipe[0]);
    if (execFailed) {
      reap(-1);
      return notStarted(std::string(program[0]) + ": " + std::strerror(error));
    }

    const long long deadline = nowMs() + m_boundMs;
    enum class Why { Ended, Bound, Stop } why = Why::Ended;
    while (!m_programEnded) {
      const int signal = waitSignal(deadline - nowMs());
      if (signal == SIGCHLD) {
        reap(0);
      } else if (signal == 0) {
        why = Why::Bound;
        report("bound passed after " + std::to_string(m_boundMs) + " ms");
        break;
      } else if (signal > 0) {
        why = Why::Stop;
        report("stop requested");
        break;
      }
    }
    endTree();
    if (why == Why::Bound) return result("timeout", 124);
    if (why == Why::Stop) return result("stopped", 143);
    if (WIFEXITED(m_status)) return result("exit " + std::to_string(WEXITSTATUS(m_status)), WEXITSTATUS(m_status));
    return result("signal " + std::to_string(WTERMSIG(m_status)), 128 + WTERMSIG(m_status));
  }

 private:
  // Waits up to `ms` for one of the watched signals: its number, 0 when the time passed.
  int waitSignal(long long ms) {
    if (ms <= 0) return 0;
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    siginfo_t info{};
    const int signal = ::sigtimedwait(&m_signals, &info, &wait);
    if (signal < 0) return errno == EAGAIN ? 0 : -1;
    return signal;
  }

  // Reaps every child that has ended (the program, and whatever was handed to this subreaper).
  // `wait` -1: blocks for one first.
  void reap(int wait) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, wait < 0 ? 0 : WNOHANG)) > 0) {
      wait = 0;
      if (pid == m_program) {
        m_programEnded = true;
        m_status = status;
      }
    }
  }

  // Everything below: SIGTERM, the whole grace period for it to end, then SIGKILL for whatever is
  // left, until nothing is.
  void endTree() {
    std::vector<Process> left = descendants(::getpid());
    if (left.empty()) return reap(0);
    report("ended: " + names(left));
    for (const Process& process : left) ::kill(process.pid, SIGTERM);
    const long long graceEnd = nowMs() + m_graceMs;
    while (!left.empty() && nowMs() < graceEnd) {
      // A process that is not our child ends without a signal to us: look again every 20 ms.
      if (waitSignal(std::min<long long>(20, graceEnd - nowMs())) == SIGCHLD) reap(0);
      reap(0);
      left = descendants(::getpid());
    }
    const long long killEnd = nowMs() + 10000;
    while (!left.empty() && nowMs() < killEnd) {
      report("killed: " + names(left));
      for (const Process& process : left) ::kill(process.pid, SIGKILL);
      waitSignal(20);
      reap(0);
      left = descendants(::getpid());
    }
    reap(0);
  }

  int notStarted(const std::string& why) { return result("not started: " + why, 125); }

  int result(const std::string& what, int status) {
    report("result: " + what);
    return status;
  }

  long long m_boundMs;
  long long m_graceMs;
  sigset_t m_signals{};
  pid_t m_program = -1;
  bool m_programEnded = false;
  int m_status = 0;
};

long long milliseconds(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long long bound = argc > 3 ? milliseconds(argv[1]) : -1;
  const long long grace = argc > 3 ? milliseconds(argv[2]) : -1;
  if (bound < 0 || grace < 0 || argv[3][0] != '/') {
    report("usage: edge-install-supervisor BOUND_MS GRACE_MS /PROGRAM [ARGUMENT...]");
    report("result: not started: bad arguments");
    return 125;
  }
  return Supervisor(bound, grace).run(argv + 3);
}
