/*
 * Serialises every controller call behind one process-wide mutex, created once on first need. Each
 * call builds a fresh agency on the caller's thread and runs it from attempt 0 while the lock is
 * held.
 */
#include "control/tolvar_interface.h"

#include <pthread.h>

#include <mutex>

#include "control/tolvar_if_agency.h"

namespace {
pthread_mutex_t tolvarMutex;
std::once_flag tolvarMutexMade;

void makeTolvarMutex() {
  std::call_once(tolvarMutexMade, [] { pthread_mutex_init(&tolvarMutex, nullptr); });
}

struct TolvarLock {
  TolvarLock() { pthread_mutex_lock(&tolvarMutex); }
  ~TolvarLock() { pthread_mutex_unlock(&tolvarMutex); }
};
}  // namespace

void tolvarInit() { makeTolvarMutex(); }

void callTolvarIF(REST_IF& record) {
  makeTolvarMutex();  // a caller that runs before the start-up still gets a lock
  TolvarLock lock;
  TolvarIFAgency agency(&record, "TolvarIF");
  agency.callTolvarIF(0);
}
