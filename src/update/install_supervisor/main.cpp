// edge-install-supervisor: runs one program (the package installer and its helpers) so that nothing
// it starts outlives it.
//
//   edge-install-supervisor [--report-fd FD] BOUND_MS GRACE_MS PROGRAM [ARGUMENT...]
//
// The supervisor leads a session of its own, so that the program has no controlling terminal (a
// maintainer script that opens /dev/tty fails at once instead of being stopped), and is a child
// subreaper. The program runs in a PID namespace of its own below a small init of the supervisor's:
// whatever the program starts stays in that namespace however it detaches itself (setsid, double
// fork, forking on and on under new ids), and the init's end takes every process of the namespace
// with it. Where no namespace can be made (no privilege), the processes below the supervisor are
// looked for in /proc instead, which a process that keeps changing its id can escape. PROGRAM (an
// absolute path; no shell, no search) runs with the arguments as given and the supervisor's standard
// input, output and error.
//
// When the program has ended, and also when BOUND_MS passes first or the supervisor is told to stop
// (SIGTERM, SIGINT), every process still below the supervisor gets SIGTERM; after GRACE_MS whatever is
// left gets SIGKILL (the grace period is waited for in full even when the program itself ends during
// it). Nothing of the tree outlives the supervisor. It ignores SIGHUP and SIGPIPE: its client may end
// (and its pipes close) while the program runs, and the bound still holds.
//
// Report, one line each beginning with "edge-install-supervisor: ", on FD (standard error unless
// given; the program does not inherit it, so nothing it writes can pass for the report): "bound
// passed after BOUND_MS ms", "stop requested", "ended: PID (NAME), ..." (SIGTERM sent), "killed: PID
// (NAME), ..." (SIGKILL sent), and last "result: exit CODE", "result: signal NUMBER", "result:
// timeout", "result: stopped" or "result: not started: WHY". The result line is written last: in a
// PID namespace once every process of it has ended; without one once nothing is found below the
// supervisor, or after 10 s of SIGKILL for what still is. The exit status is the program's (0 only
// when it ended with 0 within its bound).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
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

int g_reportFd = STDERR_FILENO;

void report(const std::string& line) {
  const std::string text = "edge-install-supervisor: " + line + "\n";
  (void)!::write(g_reportFd, text.data(), text.size());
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
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&m_signals, signal);
    ::sigprocmask(SIG_BLOCK, &m_signals, &old);
    m_signalFd = ::signalfd(-1, &m_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signalFd < 0) return notStarted(std::string("no signal descriptor: ") + std::strerror(errno));
    // Reports the program's own failure to start through this pipe (closed by a successful exec),
    // and, in a namespace, its wait status through the other.
    int startPipe[2];
    int statusPipe[2];
    if (::pipe2(startPipe, O_CLOEXEC) != 0 || ::pipe2(statusPipe, O_CLOEXEC) != 0)
      return notStarted(std::string("no pipe: ") + std::strerror(errno));
    // The child is the first process of a namespace of its own. (Only the child: a supervisor that
    // moved its own children's namespace could start no thread any more.)
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    const bool contained = child >= 0;
    if (!contained) {
      report(std::string("no PID namespace of its own (") + std::strerror(errno) + "): what the program starts is looked for in /proc");
      child = ::fork();
    }
    if (child < 0) return notStarted(std::string("no process: ") + std::strerror(errno));
    if (child == 0) {
      if (g_reportFd != STDERR_FILENO) ::close(g_reportFd);
      ::close(m_signalFd);
      ::close(startPipe[0]);
      if (!contained) startProgram(program, old, startPipe[1]);
      ::close(statusPipe[0]);
      namespaceInit(program, old, startPipe[1], statusPipe[1]);
    }
    ::close(statusPipe[1]);
    if (contained) {
      m_init = child;
      m_statusFd = statusPipe[0];
    } else {
      m_program = child;
      ::close(statusPipe[0]);
    }
    ::close(startPipe[1]);
    int error = 0;
    const bool execFailed = ::read(startPipe[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
    ::close(startPipe[0]);
    if (execFailed) {
      endTree(false);
      return notStarted(std::string(program[0]) + ": " + std::strerror(error));
    }

    const long long deadline = nowMs() + m_boundMs;
    enum class Why { Ended, Bound, Stop } why = Why::Ended;
    while (!m_programEnded) {
      const Event event = waitEvent(deadline - nowMs());
      if (event == Event::Time) {
        why = Why::Bound;
        report("bound passed after " + std::to_string(m_boundMs) + " ms");
        break;
      }
      if (event == Event::Stop) {
        why = Why::Stop;
        report("stop requested");
        break;
      }
    }
    endTree(true);
    if (why == Why::Bound) return result("timeout", 124);
    if (why == Why::Stop) return result("stopped", 143);
    if (WIFEXITED(m_status)) return result("exit " + std::to_string(WEXITSTATUS(m_status)), WEXITSTATUS(m_status));
    return result("signal " + std::to_string(WTERMSIG(m_status)), 128 + WTERMSIG(m_status));
  }

 private:
  enum class Event { Time, Stop, Other };

  // The program itself, as it is to run: the caller's signal mask and dispositions.
  [[noreturn]] static void startProgram(char** program, const sigset_t& mask, int startPipe) {
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::execv(program[0], program);
    const int error = errno;
    (void)!::write(startPipe, &error, sizeof error);
    ::_exit(127);
  }

  // The first process of the namespace: starts the program, reaps whatever is left to it, and
  // tells the supervisor how the program ended. It goes with the supervisor; its end ends every
  // process of the namespace.
  [[noreturn]] static void namespaceInit(char** program, const sigset_t& mask, int startPipe, int statusPipe) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, "edge-install-ns");
    const pid_t started = ::fork();
    if (started == 0) {
      ::close(statusPipe);
      startProgram(program, mask, startPipe);
    }
    ::close(startPipe);
    if (started < 0) ::_exit(127);
    while (true) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) break;
      if (pid == started) (void)!::write(statusPipe, &status, sizeof status);
    }
    ::_exit(0);
  }

  // Waits up to `ms` for the program's end, a stop or a child's end.
  Event waitEvent(long long ms) {
    if (ms <= 0) return Event::Time;
    pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_statusFd, POLLIN, 0}};
    const int ready = ::poll(fds, m_statusFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (ready == 0) return Event::Time;
    if (ready < 0) return Event::Other;
    Event event = Event::Other;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) event = Event::Stop;
      reap();
    }
    if (m_statusFd >= 0 && fds[1].revents != 0) {
      int status = 0;
      if (::read(m_statusFd, &status, sizeof status) == static_cast<ssize_t>(sizeof status)) {
        m_programEnded = true;
        m_status = status;
      }
      ::close(m_statusFd);
      m_statusFd = -1;
    }
    return event;
  }

  // Reaps every child that has ended (the program or the namespace's init, and whatever was handed
  // to this subreaper).
  void reap() {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == m_init) {
        m_init = -1;
        // The init went first (killed): so did the program.
        if (!m_programEnded) m_status = status;
        m_programEnded = true;
      }
      if (pid == m_program) {
        m_programEnded = true;
        m_status = status;
      }
    }
  }

  std::vector<Process> below() const {
    std::vector<Process> found = descendants(::getpid());
    found.erase(std::remove_if(found.begin(), found.end(), [this](const Process& p) { return p.pid == m_init; }), found.end());
    return found;
  }

  // Everything below: SIGTERM, the whole grace period for it to end, then SIGKILL for whatever is
  // left; last the namespace's init, whose end takes whatever is still in the namespace.
  void endTree(bool gently) {
    std::vector<Process> left = gently ? below() : std::vector<Process>{};
    if (!left.empty()) {
      report("ended: " + names(left));
      for (const Process& process : left) ::kill(process.pid, SIGTERM);
      const long long graceEnd = nowMs() + m_graceMs;
      while (!left.empty() && nowMs() < graceEnd) {
        // A process that is not our child ends without a signal to us: look again every 20 ms.
        waitEvent(std::min<long long>(20, graceEnd - nowMs()));
        left = below();
      }
    }
    const long long killEnd = nowMs() + 10000;
    while (!left.empty() && nowMs() < killEnd) {
      report("killed: " + names(left));
      for (const Process& process : left) ::kill(process.pid, SIGKILL);
      if (m_init > 0) break;  // the init's end below takes the rest
      waitEvent(20);
      left = below();
    }
    if (m_init > 0) {
      ::kill(m_init, SIGKILL);
      // Returns once every process of the namespace has ended.
      int status = 0;
      while (::waitpid(m_init, &status, 0) < 0 && errno == EINTR) {
      }
      m_init = -1;
    }
    reap();
  }

  int notStarted(const std::string& why) { return result("not started: " + why, 125); }

  int result(const std::string& what, int status) {
    report("result: " + what);
    return status;
  }

  long long m_boundMs;
  long long m_graceMs;
  sigset_t m_signals{};
  int m_signalFd = -1;
  int m_statusFd = -1;  // the init's word of the program's end
  pid_t m_init = -1;     // the namespace's first process
  pid_t m_program = -1;  // the program, when it runs without a namespace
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
  // Its client may go while the program runs: its pipes then close, and the bound still holds.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--report-fd") == 0) {
    const long long fd = milliseconds(argv[2]);
    // The program must not inherit the report.
    if (fd > 2 && fd < 1024 && ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0) g_reportFd = static_cast<int>(fd);
    first = 3;
  }
  const int left = argc - first;
  const long long bound = left > 2 ? milliseconds(argv[first]) : -1;
  const long long grace = left > 2 ? milliseconds(argv[first + 1]) : -1;
  if (bound < 0 || grace < 0 || argv[first + 2][0] != '/') {
    report("usage: edge-install-supervisor [--report-fd FD] BOUND_MS GRACE_MS /PROGRAM [ARGUMENT...]");
    report("result: not started: bad arguments");
    return 125;
  }
  return Supervisor(bound, grace).run(argv + first + 2);
}
