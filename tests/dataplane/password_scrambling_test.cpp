/*
 * Checks password scrambling: the raw XOR transform stops at the first key byte,
 * get_encrypt_string and get_clear_string round-trip every password, including ones holding that
 * byte, values in the plain XOR form still read back, and a scrambled value survives the
 * configuration file.
 */
#include <string>

#include <gtest/gtest.h>

#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "support/temp_dir.h"

namespace {

TEST(PasswordScrambling, RawTransformationEndsBeforeTheKeyByte) {
  EXPECT_EQ("", getXorEncryptDecrypt("", 0x5d));
  EXPECT_EQ("", getXorEncryptDecrypt("]abc", 0x5d));
  // Only the bytes before the key byte are transformed: "ab" yields two bytes and "cd" is lost.
  EXPECT_EQ(std::string("\x3c\x3f", 2), getXorEncryptDecrypt("ab]cd", 0x5d));
  EXPECT_EQ("hello", getXorEncryptDecrypt(getXorEncryptDecrypt("hello", 0x5d).c_str(), 0x5d));
}

TEST(PasswordScrambling, EveryPasswordRoundTrips) {
  for (std::string clear : {std::string(""), std::string("secret"), std::string("]"), std::string("a]b]]c"),
                            std::string("]leading"), std::string("trailing]"), std::string("\x7f\x01 ~!@#$%^&*()"),
                            std::string("p\xc3\xa4sswort")}) {
    const std::string stored = get_encrypt_string(clear);
    EXPECT_EQ(clear, get_clear_string(stored)) << clear;
    // A stored value never holds a NUL byte, so it passes intact through C strings.
    EXPECT_EQ(std::string::npos, stored.find('\0'));
    if (!clear.empty()) {
      EXPECT_NE(clear, stored);
    }
  }
}

TEST(PasswordScrambling, ValuesStoredInTheOldFormStillReadBack) {
  // Files written before the key byte was escaped hold plain XOR text.
  for (const char* clear : {"secret", "Pa55w0rd!", ""}) {
    EXPECT_EQ(clear, get_clear_string(getXorEncryptDecrypt(clear, 0x5d)));
    // For text without the key byte, the escaped form equals the plain XOR, so values stored in
    // the old form still read back.
    EXPECT_EQ(getXorEncryptDecrypt(clear, 0x5d), get_encrypt_string(clear));
  }
}

TEST(PasswordScrambling, ScrambledValueSurvivesTheConfigurationFile) {
  edge_test::TempDir dir("edge-scramble");
  ASSERT_EQ(0, config_path_init(dir.path().c_str()));
  loadConfig();
  resetConfig();
  const std::string clear = "a]b\"c\\d\x01\x7f\xff";
  std::string stored = get_encrypt_string(clear);
  ASSERT_EQ(0, setConfigItem("password", stored.data(), 0, 1));
  // The value is checked only after clearConfig and a fresh loadConfig, so it must come back from
  // the file, not from memory.
  clearConfig();
  ASSERT_EQ(0, loadConfig());
  EXPECT_EQ(clear, get_clear_string(configString("password")));
}

}  // namespace
