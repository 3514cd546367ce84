// The default-route reader of a connection with application acceleration.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/access_test_support.h"
#include "control/app_acceleration.h"

namespace {

// Of the five lines, three must be counted; "plain" has one part and "1/2/3" three.
TEST(DefaultRouteReader, CountsTwoPartLinesAndReportsItsFlagUntilStopped) {
  edge_test::TempDir dir("edge-routers");
  std::ofstream(dir.file("routers.txt")) << "10.0.0.0/8\n//a//b/\nplain\n1/2/3\n192.168.1.0/24\n";
  // The reader opens routers.txt from the working directory, so the test moves into the temporary
  // directory and keeps the old one to return to.
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ::setenv("tun_itfindex", "7", 1);

  EXPECT_EQ(get_pop_enable_flag(), 0);
  acl_default_update_begin();
  EXPECT_EQ(get_pop_enable_flag(), 1);
  // The reader reads the whole file while the flag stays set, then ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reader runs on its own, so the test polls the log for its count line for up to ten
  // seconds.
  while (access_test::logFileText().find("add route nums:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(get_pop_enable_flag(), 1);  // until the connection's stop
  acl_default_update_stop();
  EXPECT_EQ(get_pop_enable_flag(), 0);
  EXPECT_NE(access_test::logFileText().find("add route nums:3"), std::string::npos) << access_test::logFileText();

  ::unsetenv("tun_itfindex");
  // Without tun_itfindex set, a begin and stop reports no routes.
  acl_default_update_begin();
  acl_default_update_stop();
  EXPECT_NE(access_test::logFileText().find("add route nums:0"), std::string::npos);
  // Returning keeps later tests in the directory they started from.
  ASSERT_EQ(::chdir(previous), 0);
}

}  // namespace
