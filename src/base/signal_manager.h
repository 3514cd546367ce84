// The program's handling of SIGINT and SIGTERM: the handler itself only wakes a watcher thread,
// which ends the engine's work (a step registered by the engine), waits for work that must not be
// cut short (a step registered by the update's installation, bounded by that work's own bound),
// runs the stored callback and ends the process with status 0.
#pragma once

#include <functional>

class CLinuxSignalManager {
 public:
  // Installs the handler for SIGINT and SIGTERM and starts the watcher thread (once per process).
  CLinuxSignalManager();

  // Binds the callback to a member function of an object; a later call replaces the binding.
  template <typename T>
  void Callback(T* object, void (T::*member)()) {
    setCallback(object, [object, member] { (object->*member)(); });
  }

  // What runs first on a signal, before the callback: the engine's end (a connection up is ended
  // as a stop ends it, within the engine's own bound). Null: nothing. A step sets the handling up
  // (as the constructor does) if nothing has yet.
  static void setBeforeExit(std::function<void()> step);
  // What runs next, after the engine's end: a wait for work that must not be cut short (a running
  // installation), within that work's own bound. Null: nothing. Sets the handling up too.
  static void setExitWait(std::function<void()> wait);

  // Runs the before-exit step, the exit wait and the callback, flushes standard output and ends the
  // process with status 0.
  static void signalFunc(int sig);

  // Ends the watcher thread (joined) and gives SIGINT and SIGTERM their default action back: the
  // program's last step, so that the watcher does not outlive main. Only the starting process.
  static void stopWatching();

  // Drops the binding when it still runs a member of this object (which is going away).
  static void clearCallback(const void* object);

 private:
  static void setCallback(const void* object, std::function<void()> callback);
};
