// Suites: building, running and destroying them, and the process-wide run state the checks read.
#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "checkrun/checkrun.h"
#include "checkrun/internal.h"

namespace {

// The suite being run, or null. Checks on other threads read it, hence atomic.
std::atomic<tt_suite*> __tt_current_suite{nullptr};
std::atomic<std::thread::id> run_thread{};
std::atomic<pid_t> run_pid{0};
// The process in which a check failed outside a run (0: none).
std::atomic<pid_t> failed_outside_run_pid{0};

std::atomic<bool> exit_hook_installed{false};

tt_test* current_test(tt_suite* suite) { return std::atomic_ref<tt_test*>(suite->current).load(); }
void set_current_test(tt_suite* suite, tt_test* test) { std::atomic_ref<tt_test*>(suite->current).store(test); }
bool test_failed(tt_test* test) { return std::atomic_ref<int>(test->failed).load() != 0; }
void mark_failed(tt_test* test) { std::atomic_ref<int>(test->failed).store(1); }

// Runs at exit() in every process that ran a suite or failed a check outside one. A test that
// calls exit() would otherwise end the program quietly, maybe with status 0; a forked child
// (another pid) is left alone. Ending with _exit skips the C library's own flush, so every open
// stream is flushed here, not only ours.
void on_process_exit(int status, void*) {
  const pid_t self = ::getpid();
  tt_suite* suite = __tt_current_suite.load();
  if (suite && run_pid.load() == self) {
    tt_test* test = current_test(suite);
    std::fprintf(stdout, "process exited during test: %s\n", test ? test->name : "");
    std::fflush(nullptr);
    ::_exit(1);
  }
  if (status == 0 && failed_outside_run_pid.load() == self) {
    std::fflush(nullptr);
    ::_exit(1);
  }
}

void install_exit_hook() {
  if (!exit_hook_installed.exchange(true)) ::on_exit(on_process_exit, nullptr);
}

char* copy_name(const char* name, const char* what) {
  char* copy = ::strdup(name ? name : "");
  if (!copy) checkrun::detail::out_of_memory(what, name);
  return copy;
}

// One lock for the whole line: a thread the test left running may print at the same time.
void print_line(const char* prefix, const char* text) {
  ::flockfile(stdout);
  std::fputs(prefix, stdout);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  ::funlockfile(stdout);
}

void mark_and_report(tt_test* test, const char* line, const char* detail) {
  mark_failed(test);
  std::fprintf(stdout, "%s%s\n", line, detail);
  std::fflush(stdout);
}

void run_body(tt_test* test) {
  try {
    test->function();
  } catch (const checkrun::detail::TestAbandoned&) {
    // the failed assertion has printed its line and marked the test
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    mark_and_report(test, "uncaught exception: ", e.what());
  } catch (...) {
    mark_and_report(test, "uncaught exception of unknown type", "");
  }
}

// Makes a suite the current one for the length of a run and gives the outer run (a suite run from
// inside a test) its state back afterwards, also when a cancellation unwinds through.
class RunScope {
 public:
  explicit RunScope(tt_suite* suite)
      : suite_(suite), outerSuite_(__tt_current_suite.load()), outerThread_(run_thread.load()),
        outerPid_(run_pid.load()) {
    run_thread.store(std::this_thread::get_id());
    run_pid.store(::getpid());
    __tt_current_suite.store(suite);
  }
  ~RunScope() {
    set_current_test(suite_, nullptr);
    __tt_current_suite.store(outerSuite_);
    run_thread.store(outerThread_);
    run_pid.store(outerPid_);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  tt_suite* suite_;
  tt_suite* outerSuite_;
  std::thread::id outerThread_;
  pid_t outerPid_;
};

}  // namespace

namespace checkrun::detail {

CheckContext check_context() {
  if (!__tt_current_suite.load()) return CheckContext::NoRun;
  // A child forked by a test holds a copy of the run that is not its own: leaving the test there
  // would go on with the copy and print the later tests a second time. Its checks act as outside a run.
  if (run_pid.load() != ::getpid()) return CheckContext::NoRun;
  return std::this_thread::get_id() == run_thread.load() ? CheckContext::RunThread : CheckContext::OtherThread;
}

void mark_running_test_failed() {
  tt_suite* suite = __tt_current_suite.load();
  if (!suite) return;
  if (tt_test* test = current_test(suite)) mark_failed(test);
}

void note_failure_outside_run() {
  failed_outside_run_pid.store(::getpid());
  install_exit_hook();
}

void out_of_memory(const char* what, const char* name) {
  std::fprintf(stdout, "out of memory: cannot %s \"%s\"\n", what, or_null(name));
  std::fflush(stdout);
  std::abort();
}

}  // namespace checkrun::detail

extern "C" {

tt_suite* tt_suite_create(const char* name) {
  auto* suite = static_cast<tt_suite*>(std::calloc(1, sizeof(tt_suite)));
  if (!suite) checkrun::detail::out_of_memory("create suite", name);
  suite->name = copy_name(name, "create suite");
  return suite;
}

void tt_suite_add_test(tt_suite* suite, const char* name, tt_test_function function) {
  auto* test = static_cast<tt_test*>(std::calloc(1, sizeof(tt_test)));
  if (!test) checkrun::detail::out_of_memory("add test", name);
  test->name = copy_name(name, "add test");
  test->function = function;
  if (suite->last)
    suite->last->next = test;
  else
    suite->first = test;
  suite->last = test;
  ++suite->count;
}

void tt_suite_run(tt_suite* suite) {
  install_exit_hook();
  RunScope scope(suite);
  suite->failures = 0;
  set_current_test(suite, suite->first);
  for (tt_test* test = suite->first; test; test = test->next) {
    set_current_test(suite, test);
    print_line("[TEST] ", test->name);
    // One write per test: this line goes out together with the previous test's result.
    std::fflush(stdout);
    run_body(test);
    if (test_failed(test)) {
      ++suite->failures;
      print_line("[FAIL] ", test->name);
    } else {
      print_line("[ OK ] ", test->name);
    }
  }
  if (suite->failures > 0) std::fputs("*** FAILURES! ***\n", stdout);
  std::fprintf(stdout, "%d tests; %d passed, %d failed\n", suite->count, suite->count - suite->failures,
               suite->failures);
  std::fflush(stdout);
}

void tt_suite_destroy(tt_suite* suite) {
  if (!suite) return;
  for (tt_test* test = suite->first; test;) {
    tt_test* next = test->next;
    std::free(test->name);
    std::free(test);
    test = next;
  }
  std::free(suite->name);
  std::free(suite);
}

}  // extern "C"
