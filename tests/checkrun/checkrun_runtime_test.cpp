// checkrun proven from outside: each fixture program runs in a child process with its standard
// output through a pipe, and that output is compared byte for byte with what the runtime must print.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkrun/checkrun.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// How a fixture run must end.
enum class Ends { Passed, Failed, NonZero, Killed };

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  bool killed = false;
};

void drain(int& fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// Runs program with its arguments (in folder `dir` when one is given); kills it when it has not
// ended within `bound`.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound,
                   const std::string& dir = {}) {
  Outcome outcome;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  int out = outPipe[0];
  int err = errPipe[0];
  if (spawned != 0) {
    ::close(out);
    ::close(err);
    outcome.err = "cannot start " + program + ": " + std::strerror(spawned);
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (out >= 0 || err >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms && !outcome.killed) {
      ::kill(pid, SIGKILL);
      outcome.killed = true;
    }
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    const int timeout = outcome.killed ? -1 : static_cast<int>(std::max<long long>(left.count(), 1));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    if (out >= 0 && fds[0].revents) drain(out, outcome.out);
    if (err >= 0 && fds[1].revents) drain(err, outcome.err);
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  ::waitpid(pid, &outcome.status, 0);
  return outcome;
}

std::string program(const char* name) { return std::string(EDGE_BINARY_DIR) + "/bin/" + name; }

const char* const kPass =
    R"([TEST] numbers
[ OK ] numbers
[TEST] text
[ OK ] text
2 tests; 2 passed, 0 failed
)";

const char* const kContract =
    "[TEST] every_value_type\n"
    "checkrun_fixture.cpp:53: failed expect: x [3] == y [4]\n"
    "checkrun_fixture.cpp:55: failed expect: big [4000000000] < 5u [5]\n"
    "checkrun_fixture.cpp:57: failed expect: wide [-1099511627776] > 0LL [0]\n"
    "checkrun_fixture.cpp:59: failed expect: huge [18446744073709551615] <= 1ull [1]\n"
    "checkrun_fixture.cpp:60: failed expect: 0.5 [0.500000] >= 2.0 [2.000000]\n"
    "checkrun_fixture.cpp:61: failed expect: std::string(\"same\") [\"same\"] != \"same\" [\"same\"]\n"
    "checkrun_fixture.cpp:63: failed expect: none [(nil)] != nullptr [(nil)]\n"
    "[FAIL] every_value_type\n"
    "[TEST] assertion_skips_rest\n"
    "checkrun_fixture.cpp:67: failed assert: 1 [1] == 2 [2]\n"
    "[FAIL] assertion_skips_rest\n"
    "[TEST] runs_after_assertion\n"
    "[ OK ] runs_after_assertion\n"
    "[TEST] two_failures_count_once\n"
    "checkrun_fixture.cpp:74: failed expect: 1 [1] == 2 [2]\n"
    "checkrun_fixture.cpp:75: failed expect: 3 [3] == 4 [4]\n"
    "[FAIL] two_failures_count_once\n"
    "[TEST] truth_checks\n"
    "checkrun_fixture.cpp:79: failed expect: (0 > 1)\n"
    "checkrun_fixture.cpp:81: failed assert: !(1 + 1 == 2)\n"
    "[FAIL] truth_checks\n"
    "[TEST] double_rules\n"
    "checkrun_fixture.cpp:85: failed expect: 1.0 [1.000000] != 1.00005 [1.000050]\n"
    "checkrun_fixture.cpp:86: failed expect: 1.0 [1.000000] == 1.00005 [1.000050]\n"
    "[FAIL] double_rules\n"
    "[TEST] string_escapes\n"
    "checkrun_fixture.cpp:92: failed expect: \"a\\tb\\x01\" [\"a\\tb\\0x01\"] == \"x\" [\"x\"]\n"
    // Control bytes are escaped; 0x7F and the bytes from 0x80 up print as themselves.
    "checkrun_fixture.cpp:93: failed expect: \"\\n\\r\\f\\x1f\\x7f\" [\"\\n\\r\\f\\0x1F" "\x7f" "\"] == "
    "\"caf\\xc3\\xa9 \\x80\\xff\" [\"caf" "\xc3\xa9" " " "\x80\xff" "\"]\n"
    "[FAIL] string_escapes\n"
    "*** FAILURES! ***\n"
    "7 tests; 1 passed, 6 failed\n"
    "0 tests; 0 passed, 0 failed\n"
    "[TEST] fails_every_run\n"
    "checkrun_fixture.cpp:96: failed expect: 0 [0] == 1 [1]\n"
    "[FAIL] fails_every_run\n"
    "*** FAILURES! ***\n"
    "1 tests; 0 passed, 1 failed\n"
    "[TEST] fails_every_run\n"
    "checkrun_fixture.cpp:96: failed expect: 0 [0] == 1 [1]\n"
    "[FAIL] fails_every_run\n"
    "*** FAILURES! ***\n"
    "1 tests; 0 passed, 1 failed\n";

const char* const kFiles =
    R"([TEST] crlf_against_lf
files "crlf.txt" and "lf.txt" differ starting at line 1, char 1
checkrun_fixture.cpp:145: failed expect: pair.a ["crlf.txt"] ==file pair.b ["lf.txt"]
[FAIL] crlf_against_lf
[TEST] second_line_longer
files "abc.txt" and "abcd.txt" differ starting at line 2, char 3
checkrun_fixture.cpp:145: failed expect: pair.a ["abc.txt"] ==file pair.b ["abcd.txt"]
files "abc.txt" and "abcd.txt" differ starting at line 2, char 3
checkrun_fixture.cpp:146: failed expect: pair.a ["abc.txt"] ==txtfile pair.b ["abcd.txt"]
[FAIL] second_line_longer
[TEST] missing_last_line_feed
files "lf.txt" and "lf_unterminated.txt" differ starting at line 2, char 1
checkrun_fixture.cpp:145: failed expect: pair.a ["lf.txt"] ==file pair.b ["lf_unterminated.txt"]
files "lf.txt" and "lf_unterminated.txt" differ starting at line 2, char 1
checkrun_fixture.cpp:146: failed expect: pair.a ["lf.txt"] ==txtfile pair.b ["lf_unterminated.txt"]
[FAIL] missing_last_line_feed
[TEST] first_missing
cannot open file: missing.txt
checkrun_fixture.cpp:145: failed expect: pair.a ["missing.txt"] ==file pair.b ["lf.txt"]
cannot open file: missing.txt
checkrun_fixture.cpp:146: failed expect: pair.a ["missing.txt"] ==txtfile pair.b ["lf.txt"]
[FAIL] first_missing
[TEST] second_missing
cannot open file: missing.txt
checkrun_fixture.cpp:145: failed expect: pair.a ["lf.txt"] ==file pair.b ["missing.txt"]
cannot open file: missing.txt
checkrun_fixture.cpp:146: failed expect: pair.a ["lf.txt"] ==txtfile pair.b ["missing.txt"]
[FAIL] second_missing
[TEST] lone_cr_is_text
files "lone_cr.txt" and "a_line.txt" differ starting at line 1, char 1
checkrun_fixture.cpp:145: failed expect: pair.a ["lone_cr.txt"] ==file pair.b ["a_line.txt"]
files "lone_cr.txt" and "a_line.txt" differ starting at line 1, char 1
checkrun_fixture.cpp:146: failed expect: pair.a ["lone_cr.txt"] ==txtfile pair.b ["a_line.txt"]
[FAIL] lone_cr_is_text
[TEST] nul_counts
files "nul_a.txt" and "nul_b.txt" differ starting at line 1, char 2
checkrun_fixture.cpp:145: failed expect: pair.a ["nul_a.txt"] ==file pair.b ["nul_b.txt"]
files "nul_a.txt" and "nul_b.txt" differ starting at line 1, char 2
checkrun_fixture.cpp:146: failed expect: pair.a ["nul_a.txt"] ==txtfile pair.b ["nul_b.txt"]
[FAIL] nul_counts
[TEST] long_crlf_line_then_empty_line
files "long_crlf.txt" and "long_crlf_extra.txt" differ starting at line 2, char 0
checkrun_fixture.cpp:145: failed expect: pair.a ["long_crlf.txt"] ==file pair.b ["long_crlf_extra.txt"]
files "long_crlf.txt" and "long_crlf_extra.txt" differ starting at line 2, char 0
checkrun_fixture.cpp:146: failed expect: pair.a ["long_crlf.txt"] ==txtfile pair.b ["long_crlf_extra.txt"]
[FAIL] long_crlf_line_then_empty_line
[TEST] crlf_across_reads
files "boundary_crlf.txt" and "boundary_lf.txt" differ starting at line 1, char 4095
checkrun_fixture.cpp:145: failed expect: pair.a ["boundary_crlf.txt"] ==file pair.b ["boundary_lf.txt"]
[FAIL] crlf_across_reads
[TEST] long_lines_differ_at_end
files "long_x.txt" and "long_y.txt" differ starting at line 1, char 10000
checkrun_fixture.cpp:145: failed expect: pair.a ["long_x.txt"] ==file pair.b ["long_y.txt"]
files "long_x.txt" and "long_y.txt" differ starting at line 1, char 10000
checkrun_fixture.cpp:146: failed expect: pair.a ["long_x.txt"] ==txtfile pair.b ["long_y.txt"]
[FAIL] long_lines_differ_at_end
[TEST] directory_against_file
cannot read file: folder
checkrun_fixture.cpp:145: failed expect: pair.a ["folder"] ==file pair.b ["empty.txt"]
cannot read file: folder
checkrun_fixture.cpp:146: failed expect: pair.a ["folder"] ==txtfile pair.b ["empty.txt"]
[FAIL] directory_against_file
[TEST] file_against_directory
cannot read file: folder
checkrun_fixture.cpp:145: failed expect: pair.a ["empty.txt"] ==file pair.b ["folder"]
cannot read file: folder
checkrun_fixture.cpp:146: failed expect: pair.a ["empty.txt"] ==txtfile pair.b ["folder"]
[FAIL] file_against_directory
[TEST] two_directories
cannot read file: folder
checkrun_fixture.cpp:145: failed expect: pair.a ["folder"] ==file pair.b ["folder"]
cannot read file: folder
checkrun_fixture.cpp:146: failed expect: pair.a ["folder"] ==txtfile pair.b ["folder"]
[FAIL] two_directories
[TEST] both_empty
[ OK ] both_empty
[TEST] not_equal_forms
files "abc.txt" and "abcd.txt" differ starting at line 2, char 3
files "abc.txt" and "abcd.txt" differ starting at line 2, char 3
checkrun_fixture.cpp:153: failed expect: "crlf.txt" ["crlf.txt"] !=txtfile "lf.txt" ["lf.txt"]
[FAIL] not_equal_forms
*** FAILURES! ***
15 tests; 1 passed, 14 failed
)";

const char* const kThrows =
    R"([TEST] throws_runtime_error
uncaught exception: boom
[FAIL] throws_runtime_error
[TEST] throws_int
uncaught exception of unknown type
[FAIL] throws_int
[TEST] fails_then_throws
checkrun_fixture.cpp:193: failed expect: 1 [1] == 2 [2]
uncaught exception: after a failure
[FAIL] fails_then_throws
[TEST] runs_after_throws
[ OK ] runs_after_throws
*** FAILURES! ***
4 tests; 1 passed, 3 failed
)";

const char* const kUnwind =
    R"([TEST] assertion_with_objects_alive
checkrun_fixture.cpp:218: failed assert: heap.size() [1000] == 1u [1]
[FAIL] assertion_with_objects_alive
[TEST] takes_the_lock
[ OK ] takes_the_lock
*** FAILURES! ***
2 tests; 1 passed, 1 failed
)";

const char* const kFail =
    R"(checkrun_fixture.cpp:239: failed: outside a run: printed only
[TEST] free_failure
checkrun_fixture.cpp:235: failed: 3 of these
[FAIL] free_failure
[TEST] passes
[ OK ] passes
*** FAILURES! ***
2 tests; 1 passed, 1 failed
)";

const char* const kNested =
    R"([TEST] runs_a_suite
[TEST] inner_fails
checkrun_fixture.cpp:243: failed expect: 5 [5] == 6 [6]
[FAIL] inner_fails
[TEST] inner_passes
[ OK ] inner_passes
*** FAILURES! ***
2 tests; 1 passed, 1 failed
checkrun_fixture.cpp:249: failed expect: innerFailures [1] == 0 [0]
[FAIL] runs_a_suite
[TEST] passes
[ OK ] passes
*** FAILURES! ***
2 tests; 1 passed, 1 failed
)";

const char* const kNull =
    R"([TEST] null_strings
checkrun_fixture.cpp:259: failed expect: none [(null)] == "a" ["a"]
checkrun_fixture.cpp:260: failed expect: none [(null)] != nullptr [(null)]
checkrun_fixture.cpp:261: failed expect: none [(null)] < "a" ["a"]
checkrun_fixture.cpp:262: failed expect: "a" ["a"] >= none [(null)]
cannot open file: (null)
checkrun_fixture.cpp:263: failed expect: none [(null)] ==file "x" ["x"]
cannot open file: (null)
checkrun_fixture.cpp:264: failed expect: "/dev/null" ["/dev/null"] ==txtfile none [(null)]
[FAIL] null_strings
[TEST] bad_operator_codes
checkrun_fixture.cpp:273: failed expect: one [1] ??? one [1]
checkrun_fixture.cpp:274: failed expect: one [1] ??? odd [???]
checkrun_fixture.cpp:275: failed expect: one [1]  one [1]
checkrun_fixture.cpp:276: failed expect: ==file(1)
checkrun_fixture.cpp:277: failed expect: ???(1)
[FAIL] bad_operator_codes
*** FAILURES! ***
2 tests; 0 passed, 2 failed
)";

const char* const kCrash =
    R"([TEST] first
[ OK ] first
[TEST] second
)";

const char* const kHang =
    R"([TEST] first
[ OK ] first
[TEST] second
)";

const char* const kExit =
    R"([TEST] first
[ OK ] first
[TEST] second
process exited during test: second
)";

const char* const kFork =
    R"([TEST] first
[ OK ] first
[TEST] forks_a_child
[ OK ] forks_a_child
[TEST] third
[ OK ] third
3 tests; 3 passed, 0 failed
)";

// The children's lines come between their test's lines, and each child's test passes because the
// parent sees status 1; no test is run again in a child.
const char* const kForkChecks =
    R"([TEST] first
[ OK ] first
[TEST] child_asserts
checkrun_fixture.cpp:407: failed assert: 1 [1] == 2 [2]
[ OK ] child_asserts
[TEST] child_expects
checkrun_fixture.cpp:414: failed expect: 3 [3] == 4 [4]
[ OK ] child_expects
[TEST] third
[ OK ] third
4 tests; 4 passed, 0 failed
)";

const char* const kExitStreams =
    R"([TEST] exits
process exited during test: exits
)";

const char* const kOutsideStreams =
    R"(checkrun_fixture.cpp:440: failed expect: 1 [1] == 2 [2]
)";

const char* const kOutside =
    R"(checkrun_fixture.cpp:309: failed expect: 1 [1] == 2 [2]
)";

const char* const kOutsideAssert =
    R"(checkrun_fixture.cpp:314: failed assert: 1 [1] == 2 [2]
)";

const char* const kWrappers =
    R"([TEST] each_operand_once
checkrun_fixture.cpp:357: failed expect: counted(1) [1] == counted(2) [2]
checkrun_fixture.cpp:359: failed expect: counted_text("a") ["a"] == counted_text("b") ["b"]
checkrun_fixture.cpp:360: failed expect: (counted(0))
[FAIL] each_operand_once
[TEST] signed_against_unsigned
checkrun_fixture.cpp:372: failed expect: -1 [-1] > 0u [0]
checkrun_fixture.cpp:373: failed expect: -1 [-1] > three.size() [3]
checkrun_fixture.cpp:374: failed expect: ULLONG_MAX [18446744073709551615] < -1 [-1]
checkrun_fixture.cpp:375: failed expect: static_cast<unsigned char>(200) [200] == -56 [-56]
[FAIL] signed_against_unsigned
[TEST] nothing_truncated
checkrun_fixture.cpp:379: failed expect: 1LL << 40 [1099511627776] == 0 [0]
checkrun_fixture.cpp:380: failed expect: 0.25f [0.250000] == 1 [1.000000]
checkrun_fixture.cpp:381: failed expect: Colour::red [1] == Colour::blue [2]
[FAIL] nothing_truncated
*** FAILURES! ***
3 tests; 0 passed, 3 failed
)";

const char* const kCSuite =
    R"([TEST] assertion_leaves_c_body
checkrun_c_fixture.c:18: failed assert: 1 [1] == 2 [2]
[FAIL] assertion_leaves_c_body
[TEST] rest_was_skipped
[ OK ] rest_was_skipped
*** FAILURES! ***
2 tests; 1 passed, 1 failed
)";

// Out of memory: one line naming what could not be made, then abort.
const char* const kNoRoomForSuite = "out of memory: cannot create suite \"no room for a suite\"\n";
const char* const kNoRoomForTest = "out of memory: cannot add test \"no room for a test\"\n";

// Eight threads fail the same check 50 times each, at once; then an assertion on a thread goes on.
std::string threadsOutput() {
  std::string out = "[TEST] fails_on_threads\n";
  for (int i = 0; i < 400; ++i)
    out += "checkrun_fixture.cpp:326: failed expect: std::string(\"thread line\") [\"thread line\"] == "
           "\"same text from every thread\" [\"same text from every thread\"]\n";
  out += R"([FAIL] fails_on_threads
[TEST] asserts_on_a_thread
checkrun_fixture.cpp:336: failed assert: 1 [1] == 2 [2]
[FAIL] asserts_on_a_thread
[TEST] passes
[ OK ] passes
*** FAILURES! ***
3 tests; 1 passed, 2 failed
)";
  return out;
}

struct Case {
  const char* fixture;
  const char* suite;
  std::string expected;
  Ends ends;
  std::chrono::milliseconds bound = 60s;
  const char* stderrHas = nullptr;  // a line the program's stderr must hold
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.fixture << " " << c.suite; }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"checkrun_fixture", "pass", kPass, Ends::Passed},
      {"checkrun_fixture", "contract", kContract, Ends::Failed},
      {"checkrun_fixture", "files", kFiles, Ends::Failed},
      {"checkrun_fixture", "throws", kThrows, Ends::Failed},
      // Under the sanitizer build LeakSanitizer reports the vector if the assertion skipped its destructor.
      {"checkrun_fixture", "unwind", kUnwind, Ends::Failed},
      {"checkrun_fixture", "fail", kFail, Ends::Failed},
      {"checkrun_fixture", "nested", kNested, Ends::Failed},
      {"checkrun_fixture", "null", kNull, Ends::Failed},
      {"checkrun_fixture", "crash", kCrash, Ends::NonZero},
      {"checkrun_fixture", "hang", kHang, Ends::Killed, 2s},
      {"checkrun_fixture", "exit", kExit, Ends::Failed},
      {"checkrun_fixture", "fork", kFork, Ends::Passed},
      {"checkrun_fixture", "fork_checks", kForkChecks, Ends::Passed},
      {"checkrun_fixture", "outside", kOutside, Ends::Failed},
      {"checkrun_fixture", "outside_assert", kOutsideAssert, Ends::Failed},
      // Ended early by the exit hook: the program's own buffered stream still gives out its line.
      {"checkrun_fixture", "exit_streams", kExitStreams, Ends::Failed, 60s, "buffered before exit\n"},
      {"checkrun_fixture", "outside_streams", kOutsideStreams, Ends::Failed, 60s, "buffered before exit\n"},
      {"checkrun_fixture", "threads", threadsOutput(), Ends::Failed},
      {"checkrun_fixture", "wrappers", kWrappers, Ends::Failed},
      {"checkrun_c_fixture", "c", kCSuite, Ends::Failed},
      {"checkrun_oom_fixture", "suite", kNoRoomForSuite, Ends::NonZero},
      {"checkrun_oom_fixture", "test", kNoRoomForTest, Ends::NonZero},
  };
  return table;
}

class CheckrunFixture : public testing::TestWithParam<Case> {};

TEST_P(CheckrunFixture, PrintsExactlyAndEndsAsExpected) {
  const Case& c = GetParam();
  edge_test::TempDir scratch("checkrun-fixture");
  const Outcome outcome = runProgram(program(c.fixture), {c.suite, scratch.path()}, c.bound);
  EXPECT_EQ(outcome.out, c.expected) << "stderr:\n" << outcome.err;
  // A sanitizer's report (a leak left by a skipped destructor, say) may end with the failure status.
  EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  if (c.stderrHas) {
    EXPECT_NE(outcome.err.find(c.stderrHas), std::string::npos) << "stderr:\n" << outcome.err;
  }
  const int status = outcome.status;
  switch (c.ends) {
    case Ends::Passed:
    case Ends::Failed:
      ASSERT_FALSE(outcome.killed) << "did not end within the bound";
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\nstderr:\n" << outcome.err;
      EXPECT_EQ(WEXITSTATUS(status), c.ends == Ends::Passed ? 0 : 1) << "stderr:\n" << outcome.err;
      break;
    case Ends::NonZero:
      EXPECT_FALSE(outcome.killed);
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    case Ends::Killed:
      EXPECT_TRUE(outcome.killed);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Checkrun, CheckrunFixture, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           const std::string fixture = info.param.fixture;
                           const char* prefix = fixture == "checkrun_c_fixture"     ? "c_"
                                                : fixture == "checkrun_oom_fixture" ? "oom_"
                                                                                    : "";
                           return prefix + std::string(info.param.suite);
                         });

// --- a C program built by hand ------------------------------------------------------------------

// A C program that links the library with nothing but the C++ runtime, built by plain gcc with
// every warning an error, exactly as a user of the library would build it.
TEST(CheckrunPlainCProgram, BuildsWithGccAndPrintsExactly) {
  edge_test::TempDir scratch("checkrun-gcc");
  edge_test::writeFile(scratch.file("prog.c"), edge_test::readFile(CHECKRUN_PLAIN_C_PROGRAM));
  const Outcome built = runProgram(CHECKRUN_GCC,
                                   {"-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", "-I" EDGE_SOURCE_DIR,
                                    "prog.c", CHECKRUN_LIBRARY, "-lstdc++"},
                                   120s, scratch.path());
  ASSERT_TRUE(WIFEXITED(built.status) && WEXITSTATUS(built.status) == 0)
      << "gcc status " << built.status << "\n" << built.out << built.err;
  EXPECT_EQ(built.out + built.err, "");  // not even a warning

  const Outcome ran = runProgram(scratch.file("a.out"), {}, 60s);
  EXPECT_EQ(ran.out,
            "[TEST] sums\n"
            "prog.c:4: failed expect: 1 + 1 [2] == 3 [3]\n"
            "[FAIL] sums\n"
            "[TEST] truth\n"
            "[ OK ] truth\n"
            "*** FAILURES! ***\n"
            "2 tests; 1 passed, 1 failed\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_FALSE(ran.killed);
  EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << "status " << ran.status;
}

// --- value printing ---------------------------------------------------------------------------

tt_value valueOf(int type) {
  tt_value v{};
  v.type = type;
  return v;
}

std::string printed(const tt_value& v) {
  FILE* file = std::tmpfile();
  if (!file) return "<no temporary file>";
  tt_output_val(file, &v);
  std::rewind(file);
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

TEST(CheckrunValuePrinting, EachTypeEscapesAndNull) {
  struct Row {
    tt_value value;
    std::string expected;
  };
  std::vector<Row> rows;
  auto add = [&rows](tt_value v, std::string expected) { rows.push_back({v, std::move(expected)}); };
  tt_value v = valueOf(TT_TYPE_INT);
  v.value.i = INT_MIN;
  add(v, "-2147483648");
  v = valueOf(TT_TYPE_UINT);
  v.value.u = UINT_MAX;
  add(v, "4294967295");
  v = valueOf(TT_TYPE_LLONG);
  v.value.ll = LLONG_MIN;
  add(v, "-9223372036854775808");
  v = valueOf(TT_TYPE_ULLONG);
  v.value.ull = ULLONG_MAX;
  add(v, "18446744073709551615");
  v = valueOf(TT_TYPE_DOUBLE);
  v.value.d = -1.0 / 8;
  add(v, "-0.125000");
  v = valueOf(TT_TYPE_STRING);
  v.value.str = "a\tb\x01";
  add(v, R"("a\tb\0x01")");
  v.value.str = "\n\r\f\x1f\x1b \x7f";
  add(v, "\"\\n\\r\\f\\0x1F\\0x1B \x7f\"");
  v.value.str = "caf\xc3\xa9 \x80\xff";  // bytes from 0x80 up print as themselves
  add(v, "\"caf\xc3\xa9 \x80\xff\"");
  v.value.str = "";
  add(v, "\"\"");
  v.value.str = nullptr;
  add(v, "(null)");
  v = valueOf(TT_TYPE_POINTER);
  v.value.ptr = reinterpret_cast<const void*>(0x1234);
  add(v, "0x1234");
  v = valueOf(7);
  add(v, "???");
  v = valueOf(-1);
  add(v, "???");
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(printed(rows[i].value), rows[i].expected) << "row " << i;
}

// --- the wrappers' choice of operator group ---------------------------------------------------

using checkrun::detail::Group;
using checkrun::detail::group_for;

enum class Small : unsigned char { a };
enum Plain { plainValue };

static_assert(group_for<int, int>() == Group::Int);
static_assert(group_for<short, signed char>() == Group::Int);
static_assert(group_for<char, bool>() == Group::Int);
static_assert(group_for<long, int>() == Group::LLong);
static_assert(group_for<long long, short>() == Group::LLong);
static_assert(group_for<unsigned, unsigned short>() == Group::UInt);
static_assert(group_for<unsigned long, unsigned>() == Group::ULLong);
static_assert(group_for<std::size_t, unsigned long long>() == Group::ULLong);
// Signed against unsigned compares the numbers: a type that holds both, else decided at run time.
static_assert(group_for<int, unsigned short>() == Group::Int);
static_assert(group_for<int, unsigned>() == Group::LLong);
static_assert(group_for<long long, unsigned>() == Group::LLong);
static_assert(group_for<int, std::size_t>() == Group::MixedWide);
static_assert(group_for<unsigned long long, long long>() == Group::MixedWide);
static_assert(group_for<double, double>() == Group::Double);
static_assert(group_for<float, int>() == Group::Double);
static_assert(group_for<unsigned, double>() == Group::Double);
static_assert(group_for<long long, double>() == Group::None);  // a double cannot hold every long long
static_assert(group_for<long double, double>() == Group::None);
static_assert(group_for<const char*, const char*>() == Group::String);
static_assert(group_for<char*, std::string>() == Group::String);
static_assert(group_for<const char (&)[4], std::string_view>() == Group::String);
static_assert(group_for<const int*, std::nullptr_t>() == Group::Pointer);
static_assert(group_for<void*, const double*>() == Group::Pointer);
static_assert(group_for<const char*, void*>() == Group::Pointer);
static_assert(group_for<Small, int>() == Group::Int);
static_assert(group_for<Plain, Plain>() == Group::UInt);
static_assert(group_for<int*, int>() == Group::None);
static_assert(group_for<std::string, int>() == Group::None);

}  // namespace
