// The record of the newest update manifest taken: kept across runs in a private folder it makes only
// when it takes a time, never moved back, replaced whole, and where the folder cannot be used
// (not private, a file that holds no time) the run still remembers what it took.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDir>

#include "support/temp_dir.h"
#include "update/manifest_record.h"
#include "../dataplane/transport_test_support.h"

namespace {

int linesNaming(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

class ManifestRecordTest : public testing::Test {
 protected:
  void SetUp() override {
    programFolder = ManifestRecord::folderPath();
    ManifestRecord::setFolderPath(QString::fromStdString(folder));
  }
  void TearDown() override { ManifestRecord::setFolderPath(programFolder); }
  static int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  std::string recordFile() const { return folder + "/" + ManifestRecord::kFileName; }

  edge_test::TempDir root{"edge-update-record"};
  std::string folder = root.file("lib/edge-client");
  QString programFolder;
};

TEST_F(ManifestRecordTest, TheNewestTimeOutlivesTheRunAndNeverGoesBack) {
  {
    ManifestRecord first;
    EXPECT_EQ(first.newest(), 0);
    // Asking makes nothing.
    EXPECT_EQ(modeOf(root.file("lib")), -1);
    first.take(1700000000);
    EXPECT_EQ(first.newest(), 1700000000);
  }
  EXPECT_EQ(modeOf(root.file("lib")), 0700);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(recordFile()), 0600);
  EXPECT_EQ(edge_test::readFile(recordFile()), "1700000000\n");

  ManifestRecord next;
  EXPECT_EQ(next.newest(), 1700000000);
  next.take(1699999999);
  EXPECT_EQ(next.newest(), 1700000000);
  EXPECT_EQ(edge_test::readFile(recordFile()), "1700000000\n");
  // Another run's newer record counts for this one at once.
  edge_test::writeFile(recordFile(), "1700000100\n");
  EXPECT_EQ(next.newest(), 1700000100);
  next.take(1700000050);
  EXPECT_EQ(edge_test::readFile(recordFile()), "1700000100\n");
  next.take(1700000200);
  EXPECT_EQ(edge_test::readFile(recordFile()), "1700000200\n");
  // Replaced whole: nothing of the writing is left beside it.
  EXPECT_EQ(
      QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
      ManifestRecord::kFileName);
}

TEST_F(ManifestRecordTest, AnUnusableRecordIsNotTrustedNorChanged) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  const struct {
    const char* name;
    mode_t mode;
    const char* content;
    const char* logged;
  } cases[] = {
      {"a folder others can read", 0755, "1700000000\n", "is not private (mode 0755, not 0700)"},
      {"no time", 0700, "soon\n", "newest-update-manifest holds no time"},
      {"no line end", 0700, "1700000000", "newest-update-manifest holds no time"},
      {"a sign", 0700, "+1700000000\n", "newest-update-manifest holds no time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    edge_test::writeFile(recordFile(), c.content);
    edge_test::LogCapture log;
    ManifestRecord record;
    EXPECT_EQ(record.newest(), 0);
    record.take(1600000000);
    // The run remembers what it took, said once.
    EXPECT_EQ(record.newest(), 1600000000);
    EXPECT_EQ(linesNaming(log.lines(), c.logged), 1);
    EXPECT_EQ(modeOf(folder), static_cast<int>(c.mode));
    if (c.mode != 0700) EXPECT_EQ(edge_test::readFile(recordFile()), c.content);
  }
}

}  // namespace
