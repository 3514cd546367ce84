// The last line of defence at the entry of every thread the engine starts, and around each step a
// long-lived thread runs: an exception that escapes would end the whole program (std::terminate).
// It is logged with the thread's or step's name instead, and the work is failed the way it reports
// failure. Lives with the log, at the bottom of the engine, so every engine library can use it.
#pragma once

#include <exception>
#include <utility>

#include <log4cpp/Category.hh>

#include "base/log.h"

namespace thread_entry_detail {

template <typename Work, typename OnFailure>
bool runGuarded(const char* name, const char* kind, Work&& work, OnFailure&& onFailure) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (const std::exception& e) {
    if (logger != nullptr) logger->error("%s %s ended by an unexpected error: %s", name, kind, e.what());
  } catch (...) {
    if (logger != nullptr) logger->error("%s %s ended by an unexpected error", name, kind);
  }
  try {
    std::forward<OnFailure>(onFailure)();
  } catch (...) {
    // Failing the work must not be what ends the program.
    if (logger != nullptr) logger->error("%s %s: failing it raised another error", name, kind);
  }
  return false;
}

}  // namespace thread_entry_detail

// A thread's whole body (or a pool item's). onFailure runs (on the same thread) only when the body
// threw; false then.
template <typename Work, typename OnFailure>
bool runThreadGuarded(const char* name, Work&& work, OnFailure&& onFailure) noexcept {
  return thread_entry_detail::runGuarded(name, "thread", std::forward<Work>(work), std::forward<OnFailure>(onFailure));
}

// One step of a thread that goes on afterwards; false when the step threw (onFailure has run).
template <typename Work, typename OnFailure>
bool runStepGuarded(const char* name, Work&& work, OnFailure&& onFailure) noexcept {
  return thread_entry_detail::runGuarded(name, "step", std::forward<Work>(work), std::forward<OnFailure>(onFailure));
}
