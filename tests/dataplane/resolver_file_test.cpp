// The resolver-file restore on files in a temporary folder: the copy this program saved, or a
// private one that was there before, is put back by one rename.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dataplane/routes/resolver_file.h"
#include "support/temp_dir.h"

namespace {

// Works on resolv.conf in a temporary folder. The manager's saved copy is expected at the same
// path with "_old" appended.
class ResolverFile : public testing::Test {
 protected:
  void SetUp() override { edge_test::writeFile(resolv_, "nameserver 192.0.2.1\n"); }
  // Uses symlink_status so that a link counts as present even when its target is gone.
  bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

  // Declared before resolv_ and old_, which are initialised from it in member order.
  edge_test::TempDir dir_{"edge-resolver"};
  std::string resolv_ = dir_.file("resolv.conf");
  std::string old_ = dir_.file("resolv.conf_old");
};

TEST_F(ResolverFile, SavedCopyIsPutBackAtDestructionAndOnTheSignalCallback) {
  for (bool bySignalCallback : {false, true}) {
    SCOPED_TRACE(bySignalCallback ? "KillReply" : "destructor");
    edge_test::writeFile(resolv_, "nameserver 192.0.2.1\n");
    {
      CDNSFileManager manager(resolv_);
      ASSERT_TRUE(manager.makeBackup());
      EXPECT_EQ(edge_test::readFile(old_), "nameserver 192.0.2.1\n");
      edge_test::writeFile(resolv_, "nameserver 10.66.0.53\n");  // the tunnel's resolver
      // KillReply restores the file and removes the copy at once, so the destructor that follows
      // finds no copy and leaves the file as it is.
      if (bySignalCallback) {
        testing::internal::CaptureStdout();
        manager.KillReply();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Responding for Reply the request of killing process...\n");
        EXPECT_EQ(edge_test::readFile(resolv_), "nameserver 192.0.2.1\n");
        EXPECT_FALSE(exists(old_));
      }
    }
    EXPECT_EQ(edge_test::readFile(resolv_), "nameserver 192.0.2.1\n");
    EXPECT_FALSE(exists(old_));
  }
}

TEST_F(ResolverFile, CopiesThisProgramDidNotMakeAreLeftAlone) {
  struct Case {
    const char* name;
    // Null means the test writes a world-writable copy itself instead of having the program save
    // one.
    std::function<void(const std::string& old)> replaceCopy;  // after the program saved its copy
  };
  const Case cases[] = {
      {"someone else could have written the copy", nullptr},
      {"copy replaced by another file", [](const std::string& old) {
         ::unlink(old.c_str());
         edge_test::writeFile(old, "nameserver 203.0.113.66\n");
       }},
      {"copy replaced by a link", [this](const std::string& old) {
         ::unlink(old.c_str());
         edge_test::writeFile(dir_.file("elsewhere"), "nameserver 203.0.113.66\n");
         ::symlink(dir_.file("elsewhere").c_str(), old.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(old_.c_str());
    edge_test::writeFile(resolv_, "nameserver 192.0.2.1\n");
    {
      CDNSFileManager manager(resolv_);
      // The manager owns the restore, so only who made the copy and how decides whether it is put
      // back.
      manager.ownRestore();
      if (c.replaceCopy) {
        ASSERT_TRUE(manager.makeBackup());
        c.replaceCopy(old_);
      } else {
        edge_test::writeFile(old_, "nameserver 203.0.113.66\n");
        ::chmod(old_.c_str(), 0666);
      }
      edge_test::writeFile(resolv_, "nameserver 10.66.0.53\n");
      // In every case the tunnel's resolver file stays in place and the copy is left where it is.
      manager.destoryBackup();
    }
    EXPECT_EQ(edge_test::readFile(resolv_), "nameserver 10.66.0.53\n");
    EXPECT_TRUE(exists(old_));
  }
}

TEST_F(ResolverFile, APrivateCopyThatWasThereBeforeIsPutBackOnlyByTheOwnerOfTheRestore) {
  for (bool owner : {false, true}) {
    SCOPED_TRACE(owner ? "owner" : "not the owner (a second instance, a tool)");
    edge_test::writeFile(old_, "nameserver 192.0.2.7\n");
    ::chmod(old_.c_str(), 0644);
    edge_test::writeFile(resolv_, "nameserver 10.66.0.53\n");
    {
      CDNSFileManager manager(resolv_);
      // Only an owner puts back the 0644 copy it found. A manager that does not own the restore
      // leaves both files untouched.
      if (owner) manager.ownRestore();
      testing::internal::CaptureStdout();
      manager.KillReply();
      testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(edge_test::readFile(resolv_), owner ? "nameserver 192.0.2.7\n" : "nameserver 10.66.0.53\n");
    EXPECT_EQ(exists(old_), !owner);
  }
}

// Processes that never own the restore are never the one to touch the host's resolver file: the
// manager every program here links is built before main and runs its restore at exit.
TEST(ResolverFileOfThisProcess, IsNotOwnedByAProgramThatDidNotStartTheEngine) {
  // m_dnsManager is built before main in every program that links it, and its restore runs at
  // exit.
  EXPECT_FALSE(m_dnsManager.ownsRestore());
}

TEST_F(ResolverFile, AnExistingCopyIsNeverOverwritten) {
  // It may be the only original left by an earlier run that ended without restoring.
  edge_test::writeFile(old_, "nameserver 192.0.2.99\n");
  CDNSFileManager manager(resolv_);
  // makeBackup refuses when a copy exists, returns false and leaves the existing copy's content as
  // it was.
  EXPECT_FALSE(manager.makeBackup());
  EXPECT_EQ(edge_test::readFile(old_), "nameserver 192.0.2.99\n");
  EXPECT_TRUE(manager.isFileExists(old_));
  EXPECT_FALSE(manager.isFileExists(dir_.file("missing")));
}

TEST_F(ResolverFile, SavedCopyKeepsTheFileMode) {
  ::chmod(resolv_.c_str(), 0640);
  CDNSFileManager manager(resolv_);
  ASSERT_TRUE(manager.makeBackup());
  struct stat st {};
  ASSERT_EQ(::stat(old_.c_str(), &st), 0);
  // Only the permission bits are compared, so the file type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
