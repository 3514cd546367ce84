/*
 * Builds a JSON error record carrying the time, the OS, the pop IP, the configured customer and
 * account, and the app version, then appends it to a JSON array file. The append reads the whole
 * file, adds the record and writes the array back under exceptionFileMutex, replacing the file in
 * one commit.
 */
#include "app/exception_records.h"

#include <mutex>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QSysInfo>

#include "app/login_win.h"
#include "control/exception_file.h"
#include "control/tolvar_interface.h"
#include "dataplane/base/config.h"

QJsonObject makeExceptionRecord(const QString& errorCode, const QString& errorMessage) {
  QJsonObject record;
  // Local time, with no zone.
  record.insert("reportTime", QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss"));
  record.insert("clientType", "Windows");
  // clientType is fixed, while clientVersion comes from the running OS: its product type and
  // kernel version joined by a space.
  record.insert("clientVersion", QStringLiteral("%1 %2").arg(QSysInfo::productType(), QSysInfo::kernelVersion()));
  record.insert("errorCode", errorCode);
  record.insert("errorMessage", errorMessage);
  record.insert("popIp", QString::fromStdString(pop.popIp));
  record.insert("userName", QString::fromStdString(configString("customer")));
  record.insert("appVersion", ver_str);
  record.insert("accountName", QString::fromStdString(configString("account")));
  return record;
}

bool appendExceptionRecord(const QString& path, const QJsonObject& record) {
  // Held across the read and the write, so two appends can't both read the same array and lose a
  // record.
  std::lock_guard lock(exceptionFileMutex());
  QJsonArray records;
  QFile current(path);
  if (current.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(current.readAll(), &error);
    // Content that fails to parse or is not an array is dropped, so the file is rewritten holding
    // only the new record.
    if (error.error == QJsonParseError::NoError && document.isArray()) records = document.array();
  } else if (current.exists()) {
    return false;  // there but unreadable: leave the records in it alone
  }
  records.append(record);

  // The file names the account and the enterprise: owner only. A crash while writing leaves the
  // earlier file whole.
  QSaveFile next(path);
  if (!next.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
  // Set on the temporary file before commit, so the file under its final name never gets wider
  // permissions from this write.
  next.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  next.write(QJsonDocument(records).toJson(QJsonDocument::Indented));
  // Returns false when the commit fails, leaving the earlier file in place.
  return next.commit();
}
