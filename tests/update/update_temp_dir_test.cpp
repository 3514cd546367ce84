// The update client's package folder (named by the test here, below a directory of its own): made
// private level by level, held by one client at a time, emptied of what an ended client put there
// and of nothing else, refused where another user could reach it or where it is not private (never
// changed), never chosen by the environment, and its files never reached through a link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "support/temp_dir.h"
#include "update/update_temp_dir.h"

namespace {

class UpdateTempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    programFolder = UpdateTempDir::folderPath();
    useFolder(folder);
  }
  void TearDown() override { UpdateTempDir::setFolderPath(programFolder); }
  static void useFolder(const std::string& path) {
    UpdateTempDir::setFolderPath(QString::fromStdString(path));
  }
  static int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static std::string entries(const std::string& path) {
    return QDir(QString::fromStdString(path))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)
        .join(' ')
        .toStdString();
  }

  edge_test::TempDir root{"edge-update-root"};
  std::string folder = root.file("cache/edge/update");
  QString programFolder;
};

TEST_F(UpdateTempDirTest, TheFolderIsPrivateAndHeldWhileItsClientRuns) {
  {
    UpdateTempDir first;
    ASSERT_EQ(first.path().toStdString(), folder) << first.refusal().toStdString();
    EXPECT_EQ(modeOf(root.file("cache")), 0700);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(first.dpkgTempPath().toStdString(), folder + "/tmp");
    EXPECT_EQ(modeOf(folder + "/tmp"), 0700);
    const int fd = first.createFile("package.deb");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);

    // A second client gets no folder and takes nothing of the first one's.
    UpdateTempDir second;
    EXPECT_TRUE(second.path().isEmpty());
    EXPECT_EQ(second.refusal().toStdString(), folder + " is in use by another client or its installation");
    EXPECT_TRUE(first.holds("package.deb", fd));
    ::close(fd);
  }
  // The client's end empties its folder of what it put there.
  EXPECT_EQ(entries(folder), "");
}

// A killed client leaves its package and dpkg's files; the next client to take the folder removes
// them (a link among dpkg's files without what it points to), and leaves everything else as it is:
// files and folders of other names, and links, even under a package's name.
TEST_F(UpdateTempDirTest, OnlyWhatTheClientPutThereGoes) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + "/tmp/deep")));
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  edge_test::writeFile(folder + "/edge-client_2.10.3_amd64.deb", "partial");
  edge_test::writeFile(folder + "/tmp/deep/extracted", "x");
  const std::string outside = root.file("outside");
  edge_test::writeFile(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/tmp/link").c_str()), 0);
  edge_test::writeFile(folder + "/notes.txt", "someone's");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + "/kept/inner")));
  edge_test::writeFile(folder + "/kept/inner/file.deb", "someone's");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link.deb").c_str()), 0);
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + "/folder.deb")));
  {
    UpdateTempDir next;
    ASSERT_FALSE(next.path().isEmpty()) << next.refusal().toStdString();
    EXPECT_EQ(entries(folder), "folder.deb kept link.deb notes.txt tmp");
    EXPECT_EQ(entries(folder + "/tmp"), "");
  }
  EXPECT_EQ(entries(folder), "folder.deb kept link.deb notes.txt");
  EXPECT_EQ(entries(folder + "/kept/inner"), "file.deb");
  EXPECT_EQ(edge_test::readFile(folder + "/notes.txt"), "someone's");
  EXPECT_EQ(edge_test::readFile(outside), "keep");
}

// An installation's supervisor holds a copy of the folder's locked descriptor: while it does, a client
// started after the one that began the installation got no folder, and dpkg's files of that
// installation stay; once it lets go, the next client takes the folder and removes them.
TEST_F(UpdateTempDirTest, AFolderHeldByAnInstallationIsLeftAsItIs) {
  int held = -1;
  {
    UpdateTempDir first;
    ASSERT_GE(first.lockDescriptor(), 0) << first.refusal().toStdString();
    held = ::fcntl(first.lockDescriptor(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(held, 0);
  }
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + "/tmp")));
  edge_test::writeFile(folder + "/tmp/dpkg-file", "extracted");
  edge_test::writeFile(folder + "/edge-client_2.10.3_amd64.deb", "being installed");
  {
    UpdateTempDir next;
    EXPECT_TRUE(next.path().isEmpty());
    EXPECT_EQ(next.lockDescriptor(), -1);
    EXPECT_EQ(next.refusal().toStdString(), folder + " is in use by another client or its installation");
    EXPECT_EQ(entries(folder), "edge-client_2.10.3_amd64.deb tmp");
    EXPECT_EQ(entries(folder + "/tmp"), "dpkg-file");
  }
  EXPECT_EQ(entries(folder + "/tmp"), "dpkg-file");
  ::close(held);
  UpdateTempDir after;
  ASSERT_FALSE(after.path().isEmpty()) << after.refusal().toStdString();
  EXPECT_EQ(entries(folder), "tmp");
  EXPECT_EQ(entries(folder + "/tmp"), "");
}

// Each level must be root's (or this user's) and writable by nobody else unless sticky; the folder
// itself must be this user's and 0700. What the client did not make is refused as it is, its mode
// and its contents unchanged.
TEST_F(UpdateTempDirTest, AFolderOthersCouldReachIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a level to another user needs root";
  const struct {
    const char* name;
    std::string level;  // made with `mode` and `owner` (below the test's root); the folder is below it
    mode_t mode;
    uid_t owner;
    std::string path;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a level others can write to", "open", 0777, 0, "open/update", "/open can be written by other users"},
      {"a level its group can write to", "group", 0775, 0, "group/update",
       "/group can be written by other users"},
      {"a level of another user", "theirs", 0755, 65534, "theirs/update", "/theirs belongs to another user"},
      {"a sticky level others can write to", "sticky", 01777, 0, "sticky/update", ""},
      {"the folder of another user", "their-folder", 0700, 65534, "their-folder",
       "/their-folder does not belong to this user"},
      {"the folder open to all", "open-folder", 0777, 0, "open-folder",
       "/open-folder is not private (mode 0777, not 0700)"},
      {"the folder readable by all", "read-folder", 0755, 0, "read-folder",
       "/read-folder is not private (mode 0755, not 0700)"},
      {"the folder readable by its group", "group-folder", 0750, 0, "group-folder",
       "/group-folder is not private (mode 0750, not 0700)"},
      {"a private folder of root's", "own-folder", 0700, 0, "own-folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string level = root.file(c.level);
    ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
    edge_test::writeFile(level + "/package.deb", "someone's");
    ASSERT_EQ(::chown(level.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(level.c_str(), c.mode), 0);
    useFolder(root.file(c.path));
    {
      UpdateTempDir made;
      EXPECT_EQ(made.refusal().toStdString(), c.refusal.empty() ? "" : root.path() + c.refusal);
      EXPECT_EQ(made.path().isEmpty(), !c.refusal.empty());
    }
    EXPECT_EQ(modeOf(level), static_cast<int>(c.mode));
    if (!c.refusal.empty()) {
      EXPECT_EQ(edge_test::readFile(level + "/package.deb"), "someone's") << "a refused folder was emptied";
      EXPECT_FALSE(exists(root.file(c.path) + "/tmp"));
    }
  }
}

TEST_F(UpdateTempDirTest, APathThroughALinkOrNotPlainIsRefused) {
  const std::string real = root.file("real");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(real)));
  ASSERT_EQ(::symlink(real.c_str(), root.file("link").c_str()), 0);
  const struct {
    std::string path;
    std::string refusal;
  } cases[] = {
      {root.file("link") + "/update", root.file("link") + " is not a directory of its own: Not a directory"},
      {root.file("link"), root.file("link") + " is not a directory of its own: Not a directory"},
      {"relative/update", "relative/update is not a plain absolute path"},
      {root.file("a/../update"), root.file("a/../update") + " is not a plain absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    useFolder(c.path);
    UpdateTempDir made;
    EXPECT_EQ(made.refusal().toStdString(), c.refusal);
    EXPECT_TRUE(made.path().isEmpty());
  }
  // Nothing was made through the link.
  EXPECT_EQ(entries(real), "");
}

// The shipped program takes its package folder from nowhere but its own code: a folder named in the
// environment (as the tests once did) is not the folder.
TEST_F(UpdateTempDirTest, TheEnvironmentNamesNoFolder) {
  const std::string planted = root.file("planted");
  ::setenv("EDGE_UPDATE_DIR", planted.c_str(), 1);
  UpdateTempDir::setFolderPath({});
  EXPECT_EQ(UpdateTempDir::folderPath().toStdString(), UpdateTempDir::kFixedFolder);
  ::unsetenv("EDGE_UPDATE_DIR");
}

// The package file is made new in the folder: a link planted under its name is replaced, not
// followed, and a file renamed over it afterwards is no longer the one held.
TEST_F(UpdateTempDirTest, ThePackageFileIsNeverReachedThroughALink) {
  UpdateTempDir dir;
  ASSERT_FALSE(dir.path().isEmpty()) << dir.refusal().toStdString();
  const std::string outside = root.file("outside");
  edge_test::writeFile(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/package.deb").c_str()), 0);
  const int fd = dir.createFile("package.deb");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  EXPECT_EQ(edge_test::readFile(outside), "keep");
  EXPECT_TRUE(dir.holds("package.deb", fd));
  edge_test::writeFile(folder + "/other.deb", "swapped");
  ASSERT_EQ(::rename((folder + "/other.deb").c_str(), (folder + "/package.deb").c_str()), 0);
  EXPECT_FALSE(dir.holds("package.deb", fd));
  ::close(fd);
  // Only package names are made.
  EXPECT_EQ(dir.createFile("notes.txt"), -1);
  EXPECT_EQ(dir.createFile("../escape.deb"), -1);
}

}  // namespace
