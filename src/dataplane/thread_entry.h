// The last line of defence at the entry of every thread the access layer starts: an exception that
// escapes the thread's work would end the whole program (std::terminate). It is logged with the
// thread's name instead, and the thread's exchange is failed.
#pragma once

#include <exception>
#include <utility>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"

template <typename Work, typename OnFailure>
void runThreadGuarded(const char* name, Work&& work, OnFailure&& onFailure) noexcept {
  try {
    std::forward<Work>(work)();
    return;
  } catch (const std::exception& e) {
    if (logger != nullptr) logger->error("%s thread ended by an unexpected error: %s", name, e.what());
  } catch (...) {
    if (logger != nullptr) logger->error("%s thread ended by an unexpected error", name);
  }
  try {
    std::forward<OnFailure>(onFailure)();
  } catch (...) {
    // Failing the exchange must not be what ends the program.
  }
}
