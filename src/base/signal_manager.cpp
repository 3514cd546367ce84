#include "base/signal_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/thread_entry.h"

namespace {

// Never destroyed: a signal may arrive while static objects are being torn down.
struct SignalState {
  std::mutex callbackMutex;
  int pipe[2] = {-1, -1};
  pid_t owner = 0;  // the process whose watcher reads the pipe
  std::function<void()> callback;    // under callbackMutex
  const void* boundObject = nullptr;
  std::function<void()> beforeExit;  // under callbackMutex
  std::function<void()> exitWait;    // under callbackMutex
  std::thread watcher;
};

// Written into the pipe by stopWatching: no signal has the number 0.
constexpr unsigned char kStopByte = 0;

SignalState& state() {
  static SignalState* s = new SignalState;
  return *s;
}

// Async-signal-safe: hands the signal number to the watcher and nothing else. A forked child
// that has no watcher of its own gets the default action instead.
void onSignal(int sig) {
  const int savedErrno = errno;
  SignalState& s = state();
  if (::getpid() == s.owner) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(s.pipe[1], &byte, 1);
  } else {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = savedErrno;
}

void watch(int readEnd) {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(readEnd, &sig, 1);
    if (n == 1 && sig == kStopByte) return;
    if (n == 1) CLinuxSignalManager::signalFunc(sig);
    if (n < 0 && errno != EINTR) return;
    if (n == 0) return;
  }
}

void installOnce() {
  SignalState& s = state();
  // Touched before the handler can run, so the handler never builds it.
  if (::pipe2(s.pipe, O_CLOEXEC) != 0) return;
  ::fcntl(s.pipe[1], F_SETFL, O_NONBLOCK);
  s.owner = ::getpid();
  s.watcher = std::thread(watch, s.pipe[0]);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Once per process, whoever asks first: the manager's construction, or a step registered to run on
// a signal (which would never run without the handler).
void installHandling() {
  static std::once_flag once;
  std::call_once(once, installOnce);
}

}  // namespace

CLinuxSignalManager::CLinuxSignalManager() { installHandling(); }

void CLinuxSignalManager::stopWatching() {
  SignalState& s = state();
  if (s.owner != ::getpid() || !s.watcher.joinable()) return;
  // From here a signal ends the process the default way: nothing reads the pipe any more.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  (void)!::write(s.pipe[1], &kStopByte, 1);
  // A signal taken just before ends the process from the watcher, within the engine's bound.
  s.watcher.join();
}

void CLinuxSignalManager::setCallback(const void* object, std::function<void()> callback) {
  std::lock_guard lock(state().callbackMutex);
  state().callback = std::move(callback);
  state().boundObject = object;
}

void CLinuxSignalManager::clearCallback(const void* object) {
  std::lock_guard lock(state().callbackMutex);
  if (state().boundObject != object) return;
  state().callback = nullptr;
  state().boundObject = nullptr;
}

void CLinuxSignalManager::setBeforeExit(std::function<void()> step) {
  if (step) installHandling();
  std::lock_guard lock(state().callbackMutex);
  state().beforeExit = std::move(step);
}

void CLinuxSignalManager::setExitWait(std::function<void()> wait) {
  if (wait) installHandling();
  std::lock_guard lock(state().callbackMutex);
  state().exitWait = std::move(wait);
}

void CLinuxSignalManager::signalFunc(int /*sig*/) {
  std::function<void()> beforeExit;
  std::function<void()> exitWait;
  {
    std::lock_guard lock(state().callbackMutex);
    beforeExit = state().beforeExit;
    exitWait = state().exitWait;
  }
  // Outside the lock: the engine's end and the wait take their time, and nothing here waits for
  // them to bind.
  if (beforeExit) runStepGuarded("Engine end on a signal", beforeExit, [] {});
  if (exitWait) runStepGuarded("Exit wait on a signal", exitWait, [] {});
  {
    std::lock_guard lock(state().callbackMutex);
    // A callback that fails is logged; the process still ends as the signal asks.
    if (const std::function<void()>& callback = state().callback) runStepGuarded("Signal callback", callback, [] {});
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The other threads are still running: static destructors must not run under them. The work
  // that matters at exit has just been done by the callback.
  ::_exit(0);
}
