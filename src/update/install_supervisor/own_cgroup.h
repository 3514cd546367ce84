// A cgroup (v2) of the supervisor's own, below the one it runs in: where no PID namespace can be
// made, the program runs in it, and whatever the program starts stays in it however it detaches
// itself; `cgroup.kill` ends every process in it at once (Linux 5.14 and later).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class OwnCgroup {
 public:
  OwnCgroup() = default;
  // Removes the cgroup (it must be empty by then: see waitEmpty).
  ~OwnCgroup();
  OwnCgroup(const OwnCgroup&) = delete;
  OwnCgroup& operator=(const OwnCgroup&) = delete;

  // Makes the cgroup; false, with why, when there is no cgroup v2, no room for one of its own (a
  // file system mounted read-only, no privilege) or no cgroup.kill.
  bool make(std::string& why);
  const std::string& path() const { return m_path; }

  // In a child before it execs: moves the calling process into the cgroup (errno on failure).
  bool enter() const;
  // The processes in it now.
  std::vector<pid_t> members() const;
  // Whether any process is in it.
  bool populated() const;
  // Ends every process in it (SIGKILL), including those that start meanwhile.
  void kill() const;
  // Waits up to `boundMs` for the cgroup to be empty; true when it is.
  bool waitEmpty(long long boundMs) const;
  // What kill(), waitEmpty() and remove() use, for a child that keeps nothing else.
  std::vector<int> descriptors() const { return {m_kill, m_events}; }
  void remove();

 private:
  std::string m_path;
  int m_procs = -1;   // cgroup.procs, for enter()
  int m_kill = -1;    // cgroup.kill
  int m_events = -1;  // cgroup.events
};
