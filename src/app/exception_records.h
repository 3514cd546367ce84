// Exception records: one JSON object per connection error, appended to "all_exception_error.json"
// in the program directory, which the engine later sends to the controller; the sent records then
// leave it.
#pragma once

#include <QJsonObject>
#include <QString>

// The record of one error as the controller expects it (reportTime, clientType, clientVersion,
// errorCode, errorMessage, popIp, userName, appVersion, accountName).
QJsonObject makeExceptionRecord(const QString& errorCode, const QString& errorMessage);

// Appends the record to the file at `path` under the lock the engine's reader takes. The file is
// replaced as a whole (temporary file and rename, mode 0600); an empty, damaged or non-array file
// starts a new array. False when the record could not be written.
bool appendExceptionRecord(const QString& path, const QJsonObject& record);
