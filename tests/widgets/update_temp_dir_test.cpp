// The update client's private directory under the temporary root (TMPDIR, a directory of the test's
// own here): a live client's directory survives every other client's clean-up, one left without its
// lock goes only once it is a minute old, and a root that others could write to is refused.
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/temp_dir.h"
#include "widgets/update_temp_dir.h"

namespace {

class UpdateTempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) oldTmpdir = old;
    useRoot(root.path());
  }
  void TearDown() override {
    if (oldTmpdir)
      ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  static void useRoot(const std::string& path) { ::setenv("TMPDIR", path.c_str(), 1); }
  static bool exists(const QString& path) { return QFileInfo::exists(path); }

  edge_test::TempDir root{"edge-update-root"};
  std::optional<std::string> oldTmpdir;
};

// Two clients at once, as on a machine where the client is started twice: each one's start removes
// the directories no running client holds, and neither takes the other's live download.
TEST_F(UpdateTempDirTest, ALiveDirectorySurvivesAnotherClientsStart) {
  UpdateTempDir first;
  ASSERT_FALSE(first.path().isEmpty());
  const QString download = first.path() + "/edge-client_2.10.3_amd64.deb";
  QFile file(download);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("partial");
  file.close();
  UpdateTempDir second;
  ASSERT_FALSE(second.path().isEmpty());
  EXPECT_NE(first.path(), second.path());
  EXPECT_TRUE(exists(download)) << "the second client removed the first one's live download";
  EXPECT_EQ(UpdateTempDir::removeLeftovers(), 0);
  EXPECT_TRUE(exists(download));
  EXPECT_TRUE(exists(second.path()));
}

// A directory without its lock may be one that another client is just making: it goes only once it
// is older than a minute.
TEST_F(UpdateTempDirTest, AnUnlockedDirectoryGoesOnlyOnceItIsAMinuteOld) {
  const struct {
    const char* name;
    time_t age;
    bool removed;
  } cases[] = {
      {"just made", 0, false},
      {"half a minute old", 30, false},
      {"two minutes old", 120, true},
      {"a day old", 86400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.file(std::string("edge-client-update-") + std::to_string(c.age));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
    const time_t when = std::time(nullptr) - c.age;
    const utimbuf times{when, when};
    ASSERT_EQ(::utime(dir.c_str(), &times), 0);
    EXPECT_EQ(UpdateTempDir::removeLeftovers(), c.removed ? 1 : 0);
    EXPECT_EQ(exists(QString::fromStdString(dir)), !c.removed);
    QDir(QString::fromStdString(dir)).removeRecursively();
  }
}

// dpkg opens the package by its path: no other user may be able to swap the directory it waits in.
TEST_F(UpdateTempDirTest, ARootOthersCouldWriteToIsRefused) {
  const struct {
    const char* name;
    mode_t mode;      // of the root, or of the root's parent when `parent`
    bool parent;      // the root is a directory inside one with this mode
    bool link;        // the root is a link to the directory
    bool refused;
  } cases[] = {
      {"private", 0700, false, false, false},
      {"readable by all", 0755, false, false, false},
      {"writable by all, sticky", 01777, false, false, false},
      {"writable by all, not sticky", 0777, false, false, true},
      {"writable by its group", 0770, false, false, true},
      {"inside a directory writable by all", 0777, true, false, true},
      {"a link to a directory writable by all", 0777, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root.file(c.name);
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    std::string used = dir;
    if (c.parent) {
      used = dir + "/root";
      ASSERT_TRUE(QDir().mkpath(QString::fromStdString(used)));
      ASSERT_EQ(::chmod(used.c_str(), 0700), 0);
    }
    if (c.link) {
      used = dir + "-link";
      ASSERT_EQ(::symlink(dir.c_str(), used.c_str()), 0);
    }
    useRoot(used);
    {
      UpdateTempDir made;
      EXPECT_EQ(made.path().isEmpty(), c.refused) << made.path().toStdString();
      EXPECT_EQ(QDir(QString::fromStdString(used)).entryList({"edge-client-update-*"}, QDir::Dirs).isEmpty(), c.refused);
    }
    useRoot(root.path());
  }
}

}  // namespace
