#include "app/update_installer.h"

#include "update/package_installation.h"
#include "update/update_client.h"
#include "update/update_failure_texts.h"
#include "widgets/desktop_tip.h"

namespace update_installer {

namespace {

// How to repair stays on screen until the user closes it.
void showLeftInPartTip(const QString& package) {
  CRDesktopTip::showTip(update_failure_texts::leftInPartText(package), 0);
}

// Why a download gave nothing to install: a refusal is said as one, as trying again cannot help.
QString downloadEndText(Http::DownloadEnd end) {
  switch (end) {
    case Http::DownloadEnd::Stalled:
      return update_failure_texts::stalledText();
    case Http::DownloadEnd::Overdue:
      return update_failure_texts::overdueText();
    case Http::DownloadEnd::NoSpace:
      return update_failure_texts::noSpaceText();
    case Http::DownloadEnd::AddressRefused:
      return update_failure_texts::addressRefusedText();
    case Http::DownloadEnd::WrongDigest:
      return update_failure_texts::wrongPackageText();
    case Http::DownloadEnd::Verified:
    case Http::DownloadEnd::Failed:
      break;
  }
  return update_failure_texts::failureText();
}

}  // namespace

void installDownloaded(std::function<void(bool installed)> done) {
  using package_installation::Outcome;
  package_installation::installDownloaded([done = std::move(done)](Outcome outcome, const QString& package) {
    if (outcome == Outcome::NotStarted) {
      // Nothing was installed: the tip says why the download is not there when it knows.
      CRDesktopTip::showTip({downloadEndText(Http::getInstance()->lastDownloadEnd())}, 5);
    }
    if (outcome == Outcome::Failed) CRDesktopTip::showTip({update_failure_texts::failureText()}, 5);
    // Trying again cannot help here: the tip stays until the user closes it.
    if (outcome == Outcome::Uncontained) CRDesktopTip::showTip({update_failure_texts::uncontainedText()}, 0);
    if (outcome == Outcome::LeftInPart) showLeftInPartTip(package);
    done(outcome == Outcome::Installed);
  });
}

void checkLeftInPart(std::function<void(bool leftInPart)> done) {
  package_installation::checkLeftInPart([done = std::move(done)](bool leftInPart, const QString& package) {
    if (leftInPart) showLeftInPartTip(package);
    if (done) done(leftInPart);
  });
}

}  // namespace update_installer
