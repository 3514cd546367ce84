// The stored exception records leave their file only once the receiver accepted them, and the
// window's writer can append while they are on their way: its record stays for the next report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include <QJsonObject>

#include "app/exception_records.h"
#include "control/exception_file.h"
#include "control/exception_report.h"
#include "support/temp_dir.h"

namespace {

QJsonObject record(const char* code) {
  QJsonObject fields;
  fields.insert("errorCode", code);
  return fields;
}

// Asked from another thread: try_lock on a mutex the asking thread holds is undefined.
bool fileLockIsFree() {
  return std::async(std::launch::async, [] {
           if (!exceptionFileMutex().try_lock()) return false;
           exceptionFileMutex().unlock();
           return true;
         }).get();
}

std::optional<std::string> fileText() {
  if (FILE* file = std::fopen(exceptionFilePath().c_str(), "rb")) {
    std::fclose(file);
    return edge_test::readFile(exceptionFilePath());
  }
  return std::nullopt;
}

const std::string kFirst = "[\n    {\n        \"errorCode\": \"E001\"\n    }\n]\n";
const std::string kSecond = "[\n    {\n        \"errorCode\": \"E002\"\n    }\n]\n";
const std::string kBoth =
    "[\n    {\n        \"errorCode\": \"E001\"\n    },\n    {\n        \"errorCode\": \"E002\"\n    }\n]\n";

struct ReportCase {
  const char* name;
  std::optional<std::string> before;  // the file before the report; none: no file
  bool appendDuringSend;              // the window appends E002 while the records travel
  bool accepted;
  std::optional<std::string> sent;   // none: nothing was sent
  std::optional<std::string> after;  // none: the file is gone
};

TEST(ExceptionReport, SendsWithoutTheLockAndKeepsWhatCameMeanwhile) {
  const ReportCase cases[] = {
      {"accepted", kFirst, false, true, kFirst, std::nullopt},
      {"accepted, one appended meanwhile", kFirst, true, true, kFirst, kSecond},
      {"refused", kFirst, false, false, kFirst, kFirst},
      {"refused, one appended meanwhile", kFirst, true, false, kFirst, kBoth},
      {"empty list, one appended meanwhile", std::string("[]"), true, true, std::string("[]"), kSecond},
      {"damaged, replaced meanwhile", std::string("[{\"errorCode\": "), true, true,
       std::string("[{\"errorCode\": "), kSecond},
      {"text after a NUL is not sent", kFirst + std::string(1, '\0') + "junk", false, true, kFirst, std::nullopt},
      {"no file", std::nullopt, false, true, std::nullopt, std::nullopt},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(exceptionFilePath().c_str());
    if (c.before) edge_test::writeFile(exceptionFilePath(), *c.before);

    std::optional<std::string> sent;
    const bool result = sendExceptionRecords([&](const std::string& records) {
      sent = records;
      const bool free = fileLockIsFree();
      EXPECT_TRUE(free) << "the file stays locked during the send";
      if (free && c.appendDuringSend)
        EXPECT_TRUE(appendExceptionRecord(QString::fromStdString(exceptionFilePath()), record("E002")));
      return c.accepted;
    });

    EXPECT_EQ(result, c.sent.has_value() && c.accepted);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(fileText(), c.after);
    EXPECT_TRUE(fileLockIsFree());
    struct stat info {};
    if (c.appendDuringSend && c.after && ::stat(exceptionFilePath().c_str(), &info) == 0)
      EXPECT_EQ(info.st_mode & 0777, 0600u) << "the records name the account: owner only";
  }
  std::remove(exceptionFilePath().c_str());
}

}  // namespace
