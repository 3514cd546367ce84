/*
 * Returns each message the user sees when an update did not happen, in the user's language, all
 * under the one translation context "UpdateFailureTexts". Each function looks its text up at the
 * moment it is called, so it follows the translations installed then. The window shows these
 * strings as tips.
 */
#include "update/update_failure_texts.h"

#include <QCoreApplication>

namespace update_failure_texts {

// The translations' context is named in each call itself, where Qt's translation tools read it.

QString failureText() {
  return QCoreApplication::translate("UpdateFailureTexts", "Update failed, please try again later.");
}

QString stalledText() {
  // The 30 seconds is written into the text and not taken from Http's stall time-out, so the text
  // and kStallTimeout have to change together.
  return QCoreApplication::translate(
      "UpdateFailureTexts", "The download stopped: nothing arrived for 30 seconds. Please try again later.");
}

QString overdueText() {
  return QCoreApplication::translate("UpdateFailureTexts",
                                     "The download took too long and was stopped. Please try again later.");
}

QString noSpaceText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts",
      "Update failed: the disk has no room for the update. Please free some space "
      "and try again.");
}

QString addressRefusedText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts",
      "Update refused: the update host named a download address this client does not "
      "accept. Trying again cannot help: please tell your administrator.");
}

QString wrongPackageText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts",
      "Update refused: the package that arrived is not the one the update host "
      "announced. Trying again cannot help: please tell your administrator.");
}

QString uncontainedText() {
  return QCoreApplication::translate(
      "UpdateFailureTexts",
      "Update not installed: this system gives the installer neither a PID namespace nor a cgroup of its "
      "own, so what the package's scripts start could not be ended with it.");
}

// The package name goes into %1 after translation, so every translation must keep the placeholder.
// The two repair commands follow as lines of their own.
QStringList leftInPartText(const QString& package) {
  // The commands are the same in every language.
  return {QCoreApplication::translate("UpdateFailureTexts",
                                      "Update incomplete: %1 is half-installed. Repair it with:")
              .arg(package),
          QStringLiteral("sudo dpkg --configure -a"), QStringLiteral("sudo apt-get install -f")};
}

}  // namespace update_failure_texts
