// The build refuses a wolfSSL without the option the access point's name check depends on (the
// verify callback on accepted chains), with a message that says what to do.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

struct Result {
  int status = -1;
  std::string output;
};

Result checkOptions(const std::string& includeDir) {
  const std::string command = std::string("'") + EDGE_CMAKE_COMMAND + "' -DWOLFSSL_INCLUDE_DIR='" + includeDir +
                              "' -P '" + EDGE_SOURCE_DIR + "/cmake/WolfsslOptions.cmake' 2>&1";
  Result r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char chunk[512];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) r.output.append(chunk, n);
  r.status = ::pclose(p);
  // CMake wraps its messages: one space for every run of blanks and line ends.
  std::string flat;
  for (char ch : r.output) {
    const bool blank = ch == ' ' || ch == '\n' || ch == '\t';
    if (!blank || flat.empty() || flat.back() != ' ') flat += blank ? ' ' : ch;
  }
  r.output = flat;
  return r;
}

TEST(WolfsslOptions, BuildNeedsTheVerifyCallbackOnAcceptedChains) {
  struct Case {
    const char* name;
    const char* header;  // null: no options.h at all
    bool accepted;
    const char* message;
  };
  const Case cases[] = {
      {"option set", "#undef  WOLFSSL_ALWAYS_VERIFY_CB\n#define WOLFSSL_ALWAYS_VERIFY_CB\n", true, ""},
      {"option missing", "#undef  WOLFSSL_DTLS13\n#define WOLFSSL_DTLS13\n", false, "without WOLFSSL_ALWAYS_VERIFY_CB"},
      {"only undefined", "#undef  WOLFSSL_ALWAYS_VERIFY_CB\n", false, "without WOLFSSL_ALWAYS_VERIFY_CB"},
      {"a longer name", "#define WOLFSSL_ALWAYS_VERIFY_CB_OFF\n", false, "without WOLFSSL_ALWAYS_VERIFY_CB"},
      {"no options header", nullptr, false, "has no wolfssl/options.h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir("edge-wolfssl-options");
    ASSERT_EQ(::mkdir(dir.file("wolfssl").c_str(), 0700), 0);
    if (c.header != nullptr) std::ofstream(dir.file("wolfssl/options.h")) << c.header;
    const Result r = checkOptions(dir.path());
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status) == 0, c.accepted) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    if (!c.accepted) EXPECT_NE(r.output.find("scripts/build-wolfssl.sh"), std::string::npos) << r.output;
  }
}

}  // namespace
