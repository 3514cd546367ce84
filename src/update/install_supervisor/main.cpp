// edge-install-supervisor: runs one program (the package installer and its helpers) so that nothing
// it starts outlives it, and so that it ends by its own bound and nothing else.
//
//   edge-install-supervisor [--report-fd FD] [--pass-fd FD]... [--hold-fd FD] BOUND_MS GRACE_MS PROGRAM
//       [ARGUMENT...]
//
// The supervisor leads a session of its own, so that the program has no controlling terminal (a
// maintainer script that opens /dev/tty fails at once instead of being stopped), and is a child
// subreaper. The program runs in a PID namespace of its own below a small init of the supervisor's:
// whatever the program starts stays in that namespace however it detaches itself (setsid, double
// fork, forking on and on under new ids), and the init's end takes every process of the namespace
// with it. Where no PID namespace can be made (a seccomp profile, a unit that restricts namespaces),
// the program runs in a cgroup (v2) of its own instead, which holds whatever it starts just as well,
// and cgroup.kill ends them all at once. Where neither can be made, nothing runs: the result says
// why. PROGRAM (an absolute path; no shell, no search) runs with the arguments as given, the
// supervisor's standard input, no blocked signal and every signal's default action, and no
// descriptor of the caller's but its standard input and the descriptors named with --pass-fd.
//
// The program's standard output and error are pipes of the supervisor's, which it passes on to its
// own while its client reads them (OutputRelay): a client that ends during the installation cuts
// nothing short. The supervisor ignores SIGHUP and SIGPIPE. Should it be killed itself, the
// namespace's init goes with it (or, in a cgroup, a guard in a session of its own ends the cgroup):
// the installation never runs on unsupervised.
//
// The descriptor named with --hold-fd (the locked package folder's) stays open in the supervisor until
// its result is written, and in the cgroup's guard until the cgroup is empty, and in nothing the
// program runs: a lock on it stays held while the installation runs, even when its client has gone,
// so that no one else takes the folder the installation works in meanwhile.
//
// When the program has ended, and also when BOUND_MS passes first or the supervisor is told to stop
// (SIGTERM, SIGINT), every process still below the supervisor gets SIGTERM; after GRACE_MS whatever is
// left gets SIGKILL (the grace period is waited for in full even when the program itself ends during
// it).
//
// Report, one line each beginning with "edge-install-supervisor: ", on FD (standard error unless
// given; the program does not inherit it, so nothing it writes can pass for the report): "no PID
// namespace of its own (WHY): the program runs in the cgroup PATH", "bound passed after BOUND_MS
// ms", "stop requested", "ended: PID (NAME), ..." (SIGTERM sent), "killed: PID (NAME), ..." (SIGKILL
// sent), "dropped N bytes of output that no one read", and last "result: exit CODE", "result: signal
// NUMBER", "result: timeout", "result: stopped", "result: not started: WHY" or "result: not
// contained: WHY". The result line is written last, once every process of the namespace or the
// cgroup has ended. The exit status goes with it: CODE, 128 + NUMBER, 124, 143, and 125 for the two
// kinds of not running (0 only when the program ended with 0 within its bound).
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "output_relay.h"
#include "own_cgroup.h"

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
// Held until the result is written (--hold-fd); -1: none.
int g_heldFd = -1;

void report(const std::string& line) {
  const std::string text = "edge-install-supervisor: " + line + "\n";
  (void)!::write(g_reportFd, text.data(), text.size());
}

// "pid (name) state ppid ...": the name may hold blanks and brackets, so it is read from its end.
// False when the process is gone.
bool readStat(pid_t pid, std::string& name, char& state, pid_t& parent) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string stat(buffer, static_cast<size_t>(n));
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return false;
  name = stat.substr(open + 1, close - open - 1);
  state = stat[close + 2];
  parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return true;
}

bool live(char state) { return state != 'Z' && state != 'X'; }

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
    std::string name;
    char state = 0;
    pid_t parent = 0;
    if (readStat(static_cast<pid_t>(pid), name, state, parent))
      all[static_cast<pid_t>(pid)] = {parent, name, live(state)};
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

// Closes every descriptor but those in `keep`.
void closeAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (const int fd : keep) {
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0U);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// How a child tells the supervisor that it could not start the program.
struct StartFailure {
  enum Stage : int { Exec, Cgroup } stage;
  int error;
};

class Supervisor {
 public:
  Supervisor(long long boundMs, long long graceMs) : m_boundMs(boundMs), m_graceMs(graceMs) {}

  int run(char** program) {
    if (::setsid() < 0) return notStarted(std::string("no session of its own: ") + std::strerror(errno));
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return notStarted(std::string("no subreaper: ") + std::strerror(errno));
    sigemptyset(&m_signals);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&m_signals, signal);
    ::sigprocmask(SIG_BLOCK, &m_signals, nullptr);
    m_signalFd = ::signalfd(-1, &m_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signalFd < 0) return notStarted(std::string("no signal descriptor: ") + std::strerror(errno));
    // The start pipe reports the program's failure to start (a successful exec closes it); the
    // status pipe, in a namespace, its wait status; the life pipe's end tells the namespace's init
    // or the cgroup's guard that the supervisor has gone.
    int startPipe[2];
    int statusPipe[2];
    int lifePipe[2];
    if (::pipe2(startPipe, O_CLOEXEC) != 0 || ::pipe2(statusPipe, O_CLOEXEC) != 0 ||
        ::pipe2(lifePipe, O_CLOEXEC) != 0)
      return notStarted(std::string("no pipe: ") + std::strerror(errno));
    if (std::string why; !m_relay.open(why)) return notStarted(why);
    // The child is the first process of a namespace of its own. (Only the child: a supervisor that
    // moved its own children's namespace could start no thread any more.)
    pid_t child = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    const bool inNamespace = child >= 0;
    if (!inNamespace) {
      const std::string noNamespace =
          std::string("no PID namespace of its own (") + std::strerror(errno) + ")";
      std::string why;
      if (!m_cgroup.make(why)) return result("not contained: " + noNamespace + " and " + why, kNotStarted);
      report(noNamespace + ": the program runs in the cgroup " + m_cgroup.path());
      m_guard = startGuard(lifePipe[0]);
      if (m_guard < 0) return notStarted(std::string("no guard for the cgroup: ") + std::strerror(errno));
      child = ::fork();
    }
    if (child < 0) return notStarted(std::string("no process: ") + std::strerror(errno));
    if (child == 0) {
      if (g_reportFd != STDERR_FILENO) ::close(g_reportFd);
      if (g_heldFd >= 0) ::close(g_heldFd);
      ::close(m_signalFd);
      ::close(startPipe[0]);
      ::close(lifePipe[1]);
      m_relay.intoChild();
      if (!inNamespace) {
        if (!m_cgroup.enter()) startFailed(StartFailure::Cgroup, startPipe[1]);
        startProgram(program, startPipe[1]);
      }
      ::close(statusPipe[0]);
      namespaceInit(program, startPipe[1], statusPipe[1], lifePipe[0]);
    }
    m_relay.closeWriteEnds();
    ::close(statusPipe[1]);
    ::close(lifePipe[0]);
    m_lifeFd = lifePipe[1];
    if (inNamespace) {
      m_init = child;
      m_statusFd = statusPipe[0];
    } else {
      m_program = child;
      ::close(statusPipe[0]);
    }
    ::close(startPipe[1]);
    StartFailure failure{};
    const bool startFailed =
        ::read(startPipe[0], &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure);
    ::close(startPipe[0]);
    if (startFailed) {
      endTree(false);
      return notStarted(failure.stage == StartFailure::Cgroup
                            ? std::string("the program cannot enter the cgroup: ") +
                                  std::strerror(failure.error)
                            : std::string(program[0]) + ": " + std::strerror(failure.error));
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
  static constexpr int kNotStarted = 125;
  // What still waits to be passed on to the client after the end, at most.
  static constexpr long long kRelayFinishMs = 2000;
  // How long the processes of the namespace or the cgroup may take to go after SIGKILL, at most.
  static constexpr long long kKillBoundMs = 10000;

  [[noreturn]] static void startFailed(StartFailure::Stage stage, int startPipe) {
    const StartFailure failure{stage, errno};
    (void)!::write(startPipe, &failure, sizeof failure);
    ::_exit(127);
  }

  // The program itself: no signal blocked or ignored, whatever its caller or the supervisor had.
  [[noreturn]] static void startProgram(char** program, int startPipe) {
    for (int signal = 1; signal < SIGRTMIN; ++signal)
      if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program[0], program);
    startFailed(StartFailure::Exec, startPipe);
  }

  // The first process of the namespace: starts the program, reaps whatever is left to it, and
  // tells the supervisor how the program ended. It goes with the supervisor; its end ends every
  // process of the namespace.
  [[noreturn]] static void namespaceInit(char** program, int startPipe, int statusPipe, int lifePipe) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A supervisor that went before the line above sent no signal: its end of the life pipe tells.
    pollfd life{lifePipe, POLLIN, 0};
    if (::poll(&life, 1, 0) != 0) ::_exit(0);
    ::prctl(PR_SET_NAME, "edge-install-ns");
    const pid_t started = ::fork();
    if (started == 0) {
      ::close(statusPipe);
      ::close(lifePipe);
      startProgram(program, startPipe);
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

  // In a cgroup, the guard ends it once the supervisor has gone, however it went: it waits for the
  // end of the life pipe in a session of its own (a kill of the supervisor's process group leaves
  // it), holding nothing else of the supervisor's.
  pid_t startGuard(int lifePipe) {
    const pid_t guard = ::fork();
    if (guard != 0) return guard;
    ::setsid();
    ::prctl(PR_SET_NAME, "edge-install-guard");
    std::vector<int> keep = m_cgroup.descriptors();
    keep.push_back(lifePipe);
    // The lock goes only once the cgroup is empty, should the supervisor go first.
    if (g_heldFd >= 0) keep.push_back(g_heldFd);
    closeAllBut(keep);
    char byte = 0;
    while (::read(lifePipe, &byte, 1) < 0 && errno == EINTR) {
    }
    m_cgroup.kill();
    m_cgroup.waitEmpty(kKillBoundMs);
    m_cgroup.remove();
    ::_exit(0);
  }

  // Waits up to `ms` for the program's end, a stop or a child's end, passing the program's output on
  // meanwhile.
  Event waitEvent(long long ms) {
    if (ms <= 0) return Event::Time;
    std::vector<pollfd> fds{{m_signalFd, POLLIN, 0}};
    if (m_statusFd >= 0) fds.push_back({m_statusFd, POLLIN, 0});
    const size_t relayFrom = fds.size();
    m_relay.addPollFds(fds);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (ready == 0) return Event::Time;
    if (ready < 0) return Event::Other;
    Event event = Event::Other;
    m_relay.handle(fds.data() + relayFrom, fds.size() - relayFrom);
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

  // Reaps every child that has ended (the program or the namespace's init, the guard, and whatever
  // was handed to this subreaper).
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
      if (pid == m_guard) m_guard = -1;
    }
  }

  // What still runs of the program's: the namespace's processes below its init, or the cgroup's.
  std::vector<Process> below() const {
    if (m_cgroup.path().empty()) {
      std::vector<Process> found = descendants(::getpid());
      found.erase(std::remove_if(found.begin(), found.end(),
                                 [this](const Process& p) { return p.pid == m_init || p.pid == m_guard; }),
                  found.end());
      return found;
    }
    std::vector<Process> found;
    for (const pid_t pid : m_cgroup.members()) {
      std::string name;
      char state = 0;
      pid_t parent = 0;
      if (readStat(pid, name, state, parent) && live(state)) found.push_back({pid, name});
    }
    return found;
  }

  // Everything below: SIGTERM, the whole grace period for it to end, then SIGKILL for whatever is
  // left: the namespace's init, whose end takes whatever is still in the namespace, or the cgroup's
  // kill. Then the program's last output is passed on and the cgroup and its guard go.
  void endTree(bool gently) {
    if (gently) {
      std::vector<Process> left = below();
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
      if (!left.empty()) report("killed: " + names(left));
    }
    if (m_init > 0) {
      ::kill(m_init, SIGKILL);
      // Returns once every process of the namespace has ended.
      int status = 0;
      while (::waitpid(m_init, &status, 0) < 0 && errno == EINTR) {
      }
      m_init = -1;
    }
    if (!m_cgroup.path().empty()) {
      m_cgroup.kill();
      const long long killEnd = nowMs() + kKillBoundMs;
      while (m_cgroup.populated() && nowMs() < killEnd) waitEvent(20);
    }
    reap();
    m_relay.finish(kRelayFinishMs);
    if (m_relay.dropped() > 0)
      report("dropped " + std::to_string(m_relay.dropped()) + " bytes of output that no one read");
    // The guard sees the life pipe end, finds the cgroup empty and goes.
    if (m_lifeFd >= 0) ::close(m_lifeFd);
    m_lifeFd = -1;
    if (m_guard > 0) {
      int status = 0;
      while (::waitpid(m_guard, &status, 0) < 0 && errno == EINTR) {
      }
      m_guard = -1;
    }
    m_cgroup.remove();
  }

  int notStarted(const std::string& why) { return result("not started: " + why, kNotStarted); }

  int result(const std::string& what, int status) {
    report("result: " + what);
    return status;
  }

  long long m_boundMs;
  long long m_graceMs;
  sigset_t m_signals{};
  int m_signalFd = -1;
  int m_statusFd = -1;   // the init's word of the program's end
  int m_lifeFd = -1;     // held until the end: its end tells the init or the guard
  pid_t m_init = -1;     // the namespace's first process
  pid_t m_program = -1;  // the program, when it runs in a cgroup
  pid_t m_guard = -1;    // ends the cgroup should the supervisor go first
  bool m_programEnded = false;
  int m_status = 0;
  OutputRelay m_relay;
  OwnCgroup m_cgroup;
};

// A descriptor number > 2 that is open; -1 otherwise.
int openDescriptor(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= STDERR_FILENO || value > INT_MAX) return -1;
  return ::fcntl(static_cast<int>(value), F_GETFD) >= 0 ? static_cast<int>(value) : -1;
}

long long milliseconds(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 ? value : -1;
}

// Every descriptor from 3 on closes at exec but those passed on (the report never is).
bool passOnlyThese(const std::vector<int>& passed) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return false;
    while (const dirent* entry = ::readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > STDERR_FILENO) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(fds);
  }
  for (const int fd : passed)
    if (::fcntl(fd, F_SETFD, 0) != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Its client may go while the program runs: its pipes then close, and the bound still holds.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  int first = 1;
  bool goodOptions = true;
  std::vector<int> passed;
  while (first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0) {
    const int fd = openDescriptor(argv[first + 1]);
    if (std::strcmp(argv[first], "--report-fd") == 0 && fd >= 0)
      g_reportFd = fd;
    else if (std::strcmp(argv[first], "--pass-fd") == 0 && fd >= 0)
      passed.push_back(fd);
    else if (std::strcmp(argv[first], "--hold-fd") == 0 && fd >= 0 && g_heldFd < 0)
      g_heldFd = fd;
    else
      goodOptions = false;
    first += 2;
  }
  // The held descriptor is neither the report nor passed on: it closes at the program's exec.
  goodOptions = goodOptions && std::find(passed.begin(), passed.end(), g_reportFd) == passed.end() &&
                std::find(passed.begin(), passed.end(), g_heldFd) == passed.end() &&
                (g_heldFd < 0 || g_heldFd != g_reportFd) && passOnlyThese(passed);
  const int left = argc - first;
  const long long bound = left > 2 ? milliseconds(argv[first]) : -1;
  const long long grace = left > 2 ? milliseconds(argv[first + 1]) : -1;
  if (!goodOptions || bound < 0 || grace < 0 || argv[first + 2][0] != '/') {
    report(
        "usage: edge-install-supervisor [--report-fd FD] [--pass-fd FD]... [--hold-fd FD] BOUND_MS GRACE_MS "
        "/PROGRAM [ARGUMENT...]");
    report("result: not started: bad arguments");
    return 125;
  }
  return Supervisor(bound, grace).run(argv + first + 2);
}
