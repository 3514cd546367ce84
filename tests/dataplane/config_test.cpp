/*
 * Runs the settings store and its fallback log against a fresh program directory for each test.
 * loadConfig returns -1 for a missing file, -2 for a missing required key and -3 for a file that
 * does not parse, and resetConfig then writes the defaults, keeping the user's settings or a
 * backup of the broken text. Saves made through setConfigItem or resetConfig leave the file at
 * 0600, replace planted links instead of writing through them, and report a failed write while
 * memory keeps the change. config_path_init must run before initLog4cpp, because the log is opened
 * in the same directory.
 */
#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "support/temp_dir.h"

using edge_test::readFile;
using edge_test::TempDir;
using edge_test::writeFile;

namespace {

// Only the eight keys loadConfig requires. Tests load it alone to see what the optional keys fall
// back to, or append to it.
const char* const kRequiredOnly =
    "transport_protocol = \"tcp\";\nlanguage = \"en_uk\";\naccount = \"alice\";\npassword = \"x\";\n"
    "customer = \"acme\";\nphoneNumber = \"\";\ntab2_customer = \"\";\ntun_name = \"tun_ybex\";\n";

// Each test gets a program directory of its own and a fresh log there.
class ConfigTest : public ::testing::Test {
 protected:
  // The path is set before initLog4cpp so the log lands in the temporary directory. checkcfg_error
  // and the settings held in memory are globals, so they are cleared here, or they would carry
  // over from the previous test.
  void SetUp() override {
    ASSERT_EQ(0, config_path_init(dir.path().c_str()));
    initLog4cpp();
    checkcfg_error = 0;
    clearConfig();
  }
  std::string confPath() const { return dir.path() + "/JqYBEX.conf"; }
  std::string log() const { return readFile(dir.path() + "/JqYbex.log"); }

  TempDir dir{"edge-config"};
};

// With no file, loadConfig returns -1 and logs it. resetConfig then writes every default, and the
// rewritten file loads with 0 after the settings in memory are dropped.
TEST_F(ConfigTest, MissingFileIsReplacedByAllDefaultsInOrderAndLoadsOnNextStart) {
  EXPECT_EQ(-1, loadConfig());
  EXPECT_NE(log().find("Configuration file read fail."), std::string::npos);
  EXPECT_EQ(0, resetConfig());
  EXPECT_TRUE(multithreading);

  const std::string text = readFile(confPath());
  const char* const order[] = {"transport_protocol", "language", "account", "password", "customer",
                               "phoneNumber", "tab2_customer", "tun_name", "remlogin", "v_remlogin",
                               "automatic_login", "enable_route", "enable_acl", "pop_domain",
                               "aliyun_httpdns_account_id", "aliyun_httpdns_secret"};
  std::vector<std::string> written;
  // Picks each "name = " at the start of a line, so the order of the keys written can be compared
  // with the expected list as a whole.
  const std::regex settingLine(R"((?:^|\n)(\w+) = )");
  for (std::sregex_iterator it(text.begin(), text.end(), settingLine), end; it != end; ++it) written.push_back((*it)[1]);
  EXPECT_EQ(written, std::vector<std::string>(std::begin(order), std::end(order))) << text;
  EXPECT_EQ("udp", configString("transport_protocol"));
  EXPECT_EQ("zh_cn", configString("language"));
  EXPECT_EQ("tun_ybex", configString("tun_name"));
  EXPECT_EQ(1, configInt("enable_route", -1));
  EXPECT_EQ(1, configInt("enable_acl", -1));
  EXPECT_EQ(0, configInt("automatic_login", -1));
  // Only the lengths of the built-in values are checked, not the values themselves.
  EXPECT_EQ(32u, configString("aliyun_httpdns_secret").size());
  EXPECT_EQ(6u, configString("aliyun_httpdns_account_id").size());

  clearConfig();
  EXPECT_EQ(0, loadConfig());
}

TEST_F(ConfigTest, FileIsPrivateToTheUser) {
  ASSERT_EQ(-1, loadConfig());
  ASSERT_EQ(0, resetConfig());
  struct stat st{};
  ASSERT_EQ(0, ::stat(confPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ::chmod(confPath().c_str(), 0644);  // an older file made world-readable
  const char* pw = "scrambled";
  // As used in these tests, a third argument of 0 goes with a char* value and 1 with an int*. A
  // last argument of 1 writes the change to the file, so the mode check below sees the file after
  // a save.
  ASSERT_EQ(0, setConfigItem("password", const_cast<char*>(pw), 0, 1));
  ASSERT_EQ(0, ::stat(confPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Links planted in the program directory never lead the settings or the log into another file.
TEST_F(ConfigTest, PlantedLinksAreReplacedNeverFollowed) {
  const std::string victim = dir.path() + "/victim";
  const std::string original = "do not touch\n";
  // Each round makes the file unparsable, so resetConfig has a reason to back it up and rewrite
  // it, and a link to the victim is planted at one of the three names.
  const std::string names[] = {"/JqYBEX.conf", "/JqYBEX.conf.tmp", "/JqYBEX.conf.bak"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    writeFile(victim, original);
    ::chmod(victim.c_str(), 0644);
    std::remove(confPath().c_str());
    writeFile(confPath(), "this does not parse = = ;\n");
    // Clears the name the link will take this round.
    if (name != "/JqYBEX.conf") std::remove((dir.path() + name).c_str());
    ASSERT_EQ(-3, loadConfig());
    // At the settings name itself, the link replaces the file only after the failed load, and
    // checkcfg_error is set by hand before resetConfig runs.
    if (name == "/JqYBEX.conf") {
      std::remove(confPath().c_str());
      ASSERT_EQ(0, ::symlink(victim.c_str(), confPath().c_str()));
      checkcfg_error = -1;
    } else {
      ASSERT_EQ(0, ::symlink(victim.c_str(), (dir.path() + name).c_str()));
    }
    ASSERT_EQ(0, resetConfig());
    // Whichever name held the link, the victim keeps its text and its 0644 mode. lstat checks the
    // settings name itself, not what a link there points to.
    EXPECT_EQ(original, readFile(victim));
    struct stat st{};
    ASSERT_EQ(0, ::stat(victim.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777) << "the link's target keeps its mode";
    ASSERT_EQ(0, ::lstat(confPath().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the settings replace a link at their name";
    std::remove((dir.path() + name).c_str());
  }

  // The log: a link at its name is never written through.
  writeFile(victim, original);
  // Dropping the appenders makes initLog4cpp reopen the log at a name that is now a link. Its
  // refusal is written to stderr, which is captured here.
  log4cpp::Category::getRoot().removeAllAppenders();
  std::remove((dir.path() + "/JqYbex.log").c_str());
  ASSERT_EQ(0, ::symlink(victim.c_str(), (dir.path() + "/JqYbex.log").c_str()));
  testing::internal::CaptureStderr();
  initLog4cpp();
  logger->error("a line for the log");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(original, readFile(victim));
  EXPECT_NE(err.find("not a plain file"), std::string::npos) << err;
  log4cpp::Category::getRoot().removeAllAppenders();
  std::remove((dir.path() + "/JqYbex.log").c_str());
}

// The fallback log rolls over at 50 MiB and keeps seven earlier files. The file is made to look
// 50 MiB long (a hole, no data written) so one more line rolls it.
TEST_F(ConfigTest, LogRollsAt50MiBKeepingSevenFiles) {
  const std::string log = dir.path() + "/JqYbex.log";
  // Seven earlier files with known text, so the shift can be traced: the old .6 becomes .7 and the
  // old .7 is gone.
  for (int k = 1; k <= 7; ++k) writeFile(log + "." + std::to_string(k), "roll " + std::to_string(k) + "\n");
  // Writes one line so the log file exists before it is stretched.
  logger->info("before the roll");
  // 52428800 is 50 × 1024 × 1024 bytes.
  ASSERT_EQ(0, ::truncate(log.c_str(), 52428800));
  logger->info("the line that rolls");
  logger->info("after the roll");
  EXPECT_NE(readFile(log).find("after the roll"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(0, ::stat((log + ".1").c_str(), &st));
  EXPECT_GE(st.st_size, 52428800) << "the full file became the first earlier one";
  EXPECT_EQ("roll 6\n", readFile(log + ".7")) << "each earlier file moved up one";
  EXPECT_FALSE(std::filesystem::exists(log + ".8")) << "seven are kept";
}

// Both customer and tun_name are missing, but only customer is reported, so checking stops at the
// first missing required key.
TEST_F(ConfigTest, OnlyTheFirstMissingRequiredKeyIsReported) {
  writeFile(confPath(), "transport_protocol = \"udp\";\nlanguage = \"zh_cn\";\naccount = \"a\";\n"
                        "password = \"\";\nphoneNumber = \"\";\ntab2_customer = \"\";\n");
  EXPECT_EQ(-2, loadConfig());
  EXPECT_NE(log().find("customer not found in configuration file"), std::string::npos);
  EXPECT_EQ(log().find("tun_name not found"), std::string::npos);
}

// Required keys are missing, so the load returns -2. resetConfig still keeps every value the user
// set and adds tun_name's default, and the result loads cleanly.
TEST_F(ConfigTest, MissingKeyKeepsTheUsersSettingsAndAddsTheDefaults) {
  writeFile(confPath(), "transport_protocol = \"tcp\";\nlanguage = \"en_uk\";\naccount = \"alice\";\n"
                        "password = \"pw\";\nremlogin = 1;\npop_ip = \"10.9.8.7\";\n");
  ASSERT_EQ(-2, loadConfig());
  ASSERT_EQ(0, resetConfig());
  EXPECT_EQ("tcp", configString("transport_protocol"));
  EXPECT_EQ("en_uk", configString("language"));
  EXPECT_EQ("alice", configString("account"));
  EXPECT_EQ(1, configInt("remlogin"));
  EXPECT_EQ("10.9.8.7", configString("pop_ip"));  // a key outside the defaults survives too
  EXPECT_EQ("tun_ybex", configString("tun_name"));
  clearConfig();
  EXPECT_EQ(0, loadConfig());
}

// The unparsable text is copied byte for byte to .bak before the defaults are written over the
// file.
TEST_F(ConfigTest, UnparsableFileIsKeptAsBackupBeforeDefaultsAreWritten) {
  const std::string broken = "transport_protocol = \"udp\"\nlanguage = = ;\n";
  writeFile(confPath(), broken);
  EXPECT_EQ(-3, loadConfig());
  EXPECT_NE(log().find("Parse error at"), std::string::npos);
  ASSERT_EQ(0, resetConfig());
  EXPECT_EQ(broken, readFile(confPath() + ".bak"));
  EXPECT_EQ("udp", configString("transport_protocol"));
}

// An absent optional key makes configHas return false. The readers then return the default the
// caller passes, or an empty string when none is passed.
TEST_F(ConfigTest, RequiredKeysAloneLoadAndOptionalKeysTakeTheirDefaults) {
  writeFile(confPath(), kRequiredOnly);
  EXPECT_EQ(0, loadConfig());
  EXPECT_FALSE(configHas("aliyun_httpdns_secret"));
  EXPECT_EQ("", configString("aliyun_httpdns_secret"));
  EXPECT_EQ("fallback", configString("pop_ip", "fallback"));
  EXPECT_EQ(1, configInt("automatic_update", 1));
  // A setting of the wrong type reads as absent instead of throwing.
  EXPECT_EQ(7, configInt("account", 7));
  EXPECT_EQ("dflt", configString("remlogin_missing", "dflt"));
}

// remlogin starts as a string. Setting it as an int replaces it, and the new value survives a
// reload from the file. A string set takes effect in memory at once.
TEST_F(ConfigTest, SetConfigItemReplacesWhateverTypeWasThereAndSaves) {
  writeFile(confPath(), std::string(kRequiredOnly) + "remlogin = \"yes\";\n");
  ASSERT_EQ(0, loadConfig());
  int one = 1;
  ASSERT_EQ(0, setConfigItem("remlogin", &one, 1, 1));
  EXPECT_EQ(1, configInt("remlogin"));
  clearConfig();
  ASSERT_EQ(0, loadConfig());
  EXPECT_EQ(1, configInt("remlogin"));
  const char* lang = "zh_tc";
  ASSERT_EQ(0, setConfigItem("language", const_cast<char*>(lang), 0, 1));
  EXPECT_EQ("zh_tc", configString("language"));
}

// Repointing the path at a folder that does not exist makes saving fail. setConfigItem and
// resetConfig both return 1, yet the new value stays in memory.
TEST_F(ConfigTest, FailedWriteIsReportedAndKeepsTheChangeInMemory) {
  writeFile(confPath(), kRequiredOnly);
  ASSERT_EQ(0, loadConfig());
  ASSERT_EQ(0, config_path_init((dir.path() + "/no-such-folder").c_str()));
  const char* v = "x";
  EXPECT_EQ(1, setConfigItem("account", const_cast<char*>(v), 0, 1));
  EXPECT_EQ("x", configString("account"));
  EXPECT_EQ(1, resetConfig());
}

// A 256-byte directory is refused and config_path is left untouched, while a 255-byte one is taken
// whole. The saved bytes are put back, so later tests keep their path.
TEST(ConfigPathTest, DirectoryOfMoreThan255BytesIsRefused) {
  char before[kConfigPathCapacity];
  std::memcpy(before, config_path, sizeof before);
  EXPECT_EQ(-1, config_path_init(std::string(256, 'd').c_str()));
  EXPECT_STREQ(before, config_path);
  const std::string longest(255, 'e');
  EXPECT_EQ(0, config_path_init(longest.c_str()));
  EXPECT_EQ(longest, config_path);
  std::memcpy(config_path, before, sizeof before);
}

// The fallback layout is: date, time, milliseconds, a bracketed field, the level in brackets, then
// the message. Debug lines are written too, and the log is 0644, unlike the settings file.
TEST_F(ConfigTest, FallbackLogLinesHaveTheDocumentedForm) {
  logger->info("hello %d", 42);
  logger->debug("debug line");
  const std::string text = log();
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d{3} \[[^\]]+\] \[INFO\] hello 42)");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  EXPECT_NE(text.find("[DEBUG] debug line"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(0, ::stat((dir.path() + "/JqYbex.log").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
}

// A log4cpp.conf in the program directory replaces the fallback appender, and logger is then the
// root category. Removing the file and calling initLog4cpp again restores the fallback for the
// tests after this one.
TEST_F(ConfigTest, LogConfigurationFileTakesOver) {
  const std::string other = dir.path() + "/other.log";
  writeFile(dir.path() + "/log4cpp.conf",
            "log4cpp.rootCategory=INFO, A\nlog4cpp.appender.A=FileAppender\nlog4cpp.appender.A.fileName=" + other +
                "\nlog4cpp.appender.A.layout=BasicLayout\n");
  initLog4cpp();
  logger->info("through the property file");
  EXPECT_NE(readFile(other).find("through the property file"), std::string::npos);
  EXPECT_EQ(&log4cpp::Category::getRoot(), logger);
  std::remove((dir.path() + "/log4cpp.conf").c_str());
  log4cpp::Category::getRoot().removeAllAppenders();
  initLog4cpp();
}

}  // namespace
