#include "update/update_failure_texts.h"

#include <QCoreApplication>

namespace update_failure_texts {

// The translations' context is named in each call itself, where Qt's translation tools read it.

QString failureText() {
  return QCoreApplication::translate("UpdateFailureTexts", "Update failed, please try again later.");
}

QString stalledText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts", "The download stopped: nothing arrived for 30 seconds. Please try again later.");
}

QString overdueText() {
  return QCoreApplication::translate("UpdateFailureTexts",
                                     "The download took too long and was stopped. Please try again later.");
}

QString uncontainedText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts",
      "Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its "
      "own, so what the package's scripts start could not be ended with it.");
}

QStringList leftInPartText(const QString& package) {
  // The commands are the same in every language.
  return {QCoreApplication::translate("UpdateFailureTexts",
                                      "Update incomplete: %1 is half-installed. Repair it with:")
              .arg(package),
          QStringLiteral("sudo dpkg --configure -a"), QStringLiteral("sudo apt-get install -f")};
}

}  // namespace update_failure_texts
