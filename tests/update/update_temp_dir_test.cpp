// The update client's package folder (EDGE_UPDATE_DIR, below a directory of the test's own here):
// made private level by level, held by one client at a time, emptied of what an ended client left,
// refused where another user could reach it, and its files never reached through a link.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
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
    if (const char* old = ::getenv("EDGE_UPDATE_DIR")) oldFolder = old;
    useFolder(folder);
  }
  void TearDown() override {
    if (oldFolder)
      ::setenv("EDGE_UPDATE_DIR", oldFolder->c_str(), 1);
    else
      ::unsetenv("EDGE_UPDATE_DIR");
  }
  static void useFolder(const std::string& path) { ::setenv("EDGE_UPDATE_DIR", path.c_str(), 1); }
  static int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  edge_test::TempDir root{"edge-update-root"};
  std::string folder = root.file("cache/edge/update");
  std::optional<std::string> oldFolder;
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
    EXPECT_EQ(second.refusal().toStdString(), folder + " is in use by another client");
    EXPECT_TRUE(first.holds("package.deb", fd));
    ::close(fd);
  }
  // The client's end empties its folder.
  EXPECT_TRUE(QDir(QString::fromStdString(folder)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// A killed client leaves its package and dpkg's files; the next start removes them, and a link among
// them goes without what it points to.
TEST_F(UpdateTempDirTest, WhatAnEndedClientLeftGoesAtTheNextStart) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder + "/tmp/deep")));
  edge_test::writeFile(folder + "/package.deb", "partial");
  edge_test::writeFile(folder + "/tmp/deep/extracted", "x");
  const std::string outside = root.file("outside");
  edge_test::writeFile(outside, "keep");
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(root.path().c_str(), (folder + "/dirlink").c_str()), 0);
  UpdateTempDir next;
  ASSERT_FALSE(next.path().isEmpty()) << next.refusal().toStdString();
  EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(' ').toStdString(), "tmp");
  EXPECT_FALSE(exists(folder + "/tmp/deep"));
  EXPECT_EQ(edge_test::readFile(outside), "keep");
}

TEST_F(UpdateTempDirTest, AFolderOthersCouldReachIsRefused) {
  const std::string open = root.file("open");
  const std::string sticky = root.file("sticky");
  const std::string real = root.file("real");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(open)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(sticky)));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(real)));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(real.c_str(), root.file("link").c_str()), 0);
  const struct {
    std::string path;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {open + "/update", open + " can be written by other users"},
      {sticky + "/update", ""},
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
    EXPECT_EQ(made.path().isEmpty(), !c.refusal.empty());
  }
  // Nothing was made through the link.
  EXPECT_TRUE(QDir(QString::fromStdString(real)).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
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
}

}  // namespace
