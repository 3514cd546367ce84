// What the runtime's files share: where a check runs relative to the running suite, the failure
// report that every check ends in, and the file comparisons.
#pragma once

#include "checkrun/checkrun.h"

namespace checkrun::detail {

// Thrown by a failed assertion on the run's own thread and caught by tt_suite_run, so that the
// test's objects are destroyed on the way out. Deliberately not a std::exception.
struct TestAbandoned final {};

enum class CheckContext {
  RunThread,    // inside a run, on the thread that runs the suite
  OtherThread,  // inside a run, on some other thread: never thrown across
  NoRun,        // no suite is running, or it runs in another process (a forked child's copy)
};

CheckContext check_context();
// Marks the running test as failed (no-op when no test runs); safe from any thread.
void mark_running_test_failed();
// A check failed while no suite was running: the process ends with status 1 at exit.
void note_failure_outside_run();
// Prints one line naming what could not be allocated and aborts.
[[noreturn]] void out_of_memory(const char* what, const char* name);

// Compares two files as bytes or as text. Prints "cannot open/read file" or the line saying
// where they differ; a file that cannot be opened or read counts as different.
bool files_equal(const char* a, const char* b, bool asText);

inline const char* or_null(const char* s) { return s ? s : "(null)"; }

}  // namespace checkrun::detail
