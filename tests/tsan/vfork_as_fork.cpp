// Linked into every program of the race-detector build (see cmake/TsanPrograms.cmake).
//
// Qt starts a QProcess child with clone(CLONE_VM | CLONE_VFORK): the child borrows the parent's
// memory until it runs exec. The ThreadSanitizer runtime of this toolchain intercepts clone and
// runs its after-fork bookkeeping in the child as if it had memory of its own; with CLONE_VM that
// bookkeeping lands in the parent. The thread that started the process then ignores every memory
// access and suppresses every report for the rest of its life, and the next thread any thread
// starts kills the process ("starting new threads after multi-threaded fork"). So a vfork-style
// clone becomes a plain fork-style one here, as the runtime itself does with vfork(): the child
// gets its own copy of the memory, the runtime's fork handling is right for it, and the parent
// goes on at once instead of waiting for the exec (Qt reads the child's start through a pipe
// either way).
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list rest;
  va_start(rest, arg);
  auto* parentTid = va_arg(rest, pid_t*);
  void* tls = va_arg(rest, void*);
  auto* childTid = va_arg(rest, pid_t*);
  va_end(rest);

  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  // The next clone is the race detector's own: it still sees every child and thread.
  static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
  const bool vforkStyle = (flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD);
  if (vforkStyle) flags &= ~(CLONE_VM | CLONE_VFORK);
  return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
