#include "control/exception_report.h"

#include <log4cpp/Category.hh>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include "base/log.h"
#include "control/exception_file.h"

namespace {

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

std::optional<QJsonArray> recordsIn(const std::string& text) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  return document.array();
}

void removeFile(const std::string& path) {
  if (std::remove(path.c_str()) == 0) logger->debug("Remove file successfully.");
}

// Called with the lock held. `read` is the file as it was read for sending, `sent` what was sent.
// The window rewrites the whole file on each append, keeping the earlier records first; anything
// else that changed the file meanwhile leaves it whole, so no record is lost (at worst one is sent
// twice).
void dropSentRecords(const std::string& path, const std::string& read, const std::string& sent) {
  std::string now;
  if (!readWhole(path, now)) return;
  if (now == read) return removeFile(path);

  const std::optional<QJsonArray> before = recordsIn(sent);
  const std::optional<QJsonArray> after = recordsIn(now);
  if (!before || !after || after->size() < before->size()) return;
  for (qsizetype i = 0; i < before->size(); ++i)
    if (before->at(i) != after->at(i)) return;
  if (after->size() == before->size()) return removeFile(path);

  QJsonArray kept;
  for (qsizetype i = before->size(); i < after->size(); ++i) kept.append(after->at(i));
  // The same form and owner-only mode as the window's own writes.
  QSaveFile next(QString::fromStdString(path));
  if (!next.open(QIODevice::WriteOnly | QIODevice::Text)) return;
  next.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  next.write(QJsonDocument(kept).toJson(QJsonDocument::Indented));
  if (!next.commit()) logger->warn("exception records: the sent ones could not be dropped");
}

}  // namespace

bool sendExceptionRecords(const std::function<bool(const std::string& records)>& send) {
  const std::string path = exceptionFilePath();
  std::string read;
  {
    std::lock_guard fileLock(exceptionFileMutex());
    if (!readWhole(path, read)) return false;
  }
  const std::string records = read.substr(0, read.find('\0'));
  if (!send(records)) return false;
  std::lock_guard fileLock(exceptionFileMutex());
  dropSentRecords(path, read, records);
  return true;
}
