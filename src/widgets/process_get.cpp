#include "widgets/process_get.h"

#include <QProcess>

QStringList process_get::names;

void process_get::setProcess(const QString& name) { names.append(name); }

int process_get::compare_p() {
  for (const QString& name : names) {
    QProcess pgrep;
    // "--" ends the options, so a name that starts with '-' is still a name.
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), QStringLiteral("--"), name});
    if (!pgrep.waitForFinished(5000)) {
      pgrep.kill();
      pgrep.waitForFinished();
      continue;
    }
    const QByteArray line = pgrep.readAllStandardOutput().split('\n').value(0).trimmed();
    if (!line.isEmpty()) return 1;
  }
  return 0;
}
