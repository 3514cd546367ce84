#include "control/app_acceleration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "base/thread_entry.h"

std::atomic<int> acl_default_update_start{0};

namespace {
std::mutex readerMutex;
// The reader thread; joined when the connection ends. Never destroyed, so that no thread object
// meets the program's static destruction still joinable.
std::thread& acl_default_update_thread() {
  static auto* thread = new std::thread;
  return *thread;
}
}  // namespace

int get_pop_enable_flag() { return acl_default_update_start.load(); }

void acl_default_update_begin() {
  std::lock_guard lock(readerMutex);
  if (acl_default_update_thread().joinable()) return;
  acl_default_update_start = 1;
  // A reader that fails is logged; the connection goes on without it.
  acl_default_update_thread() = std::thread(
      [] { runThreadGuarded("Default route reader", [] { acl_default_update(nullptr); }, [] {}); });
}

void acl_default_update(void*) {
  int count = 0;
  if (std::getenv("tun_itfindex") != nullptr) {
    if (FILE* file = std::fopen("routers.txt", "r")) {
      char line[100];
      while (std::fgets(line, sizeof line, file) != nullptr) {
        const size_t n = std::strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') break;  // a longer line ends the reading
        int tokens = 0;
        char* save = nullptr;
        for (char* t = strtok_r(line, "/\r\n", &save); t != nullptr; t = strtok_r(nullptr, "/\r\n", &save)) ++tokens;
        if (tokens == 2) ++count;
        if (acl_default_update_start == 0) break;
      }
      std::fclose(file);
    }
  }
  if (logger) logger->info("add route nums:%d", count);
}

void acl_default_update_stop() {
  acl_default_update_start = 0;
  std::lock_guard lock(readerMutex);
  if (acl_default_update_thread().joinable()) acl_default_update_thread().join();
}
