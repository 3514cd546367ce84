// Tells whether any of a list of programs runs (pgrep with the name matched whole; no shell).
#pragma once

#include <QObject>
#include <QStringList>

class process_get : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  static void setProcess(const QString& name);
  // 1 at the first listed name that a running process carries, else 0.
  static int compare_p();

 private:
  static QStringList names;
};
