// The window's side of updating: the version checks after start-up, the version button's check, the
// offer, the download with its progress card, and the installation (the card stays, saying so) that
// ends the program when it succeeded, once the card and a tip have said so.
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <utility>

#include <log4cpp/Category.hh>

#include "app/login_form.h"
#include "app/login_win.h"
#include "app/update_checks.h"
#include "app/update_installer.h"
#include "base/log.h"
#include "update/update_client.h"
#include "widgets/desktop_tip.h"
#include "widgets/no_update.h"
#include "widgets/update_progress.h"
#include "widgets/update_tip.h"

namespace {

// How long the program shows that the update is installed before it closes for it.
constexpr int kLastWordSeconds = 3;

// The update is installed: the card and a tip (seen also when the window is hidden) say that the
// program closes now, so that its end is not taken for a crash; then it quits.
void closeForUpdate(CUpdateProgress* card) {
  if (card) card->showInstalled();
  // The tip stays until the program has gone.
  CRDesktopTip::showTip({CUpdateProgress::installedText()}, 0);
  logger->info("update: installed, the program closes in %d s", kLastWordSeconds);
  QTimer::singleShot(kLastWordSeconds * 1000, qApp, [] {
    logger->info("update: the program quits for the installed update");
    QCoreApplication::quit();
  });
}

}  // namespace

void LoginWin::startUpdateChecks() {
  updateCheckTimes = 0;
  checkupdate_timer = new QTimer(this);
  connect(checkupdate_timer, SIGNAL(timeout()), this, SLOT(checkupdate_timeout()));
  checkupdate_timer->start(update_checks::kIntervalMs);
  Http* http = Http::getInstance();
  http->setCurVersion(cur_versionCode);
  // EDGE_UPDATE_CHECKS=0 keeps the client from looking for updates (a managed desktop, a test).
  if (qEnvironmentVariable("EDGE_UPDATE_CHECKS") == QLatin1String("0")) http->suspendChecks(true);
  connect(http, SIGNAL(fileDownloadfinish()), this, SLOT(onFileDownloadfinish()));
  connect(http, SIGNAL(fileDownloadProgress(qint64, qint64)), this, SLOT(onDownloadProgress(qint64, qint64)));
  // The first check runs from the event loop, once the window is up; nothing waits for it.
  QTimer::singleShot(0, http, &Http::sendGetRequest);
  // A package an earlier update left half-installed is named, with its repair, at every start.
  update_installer::checkLeftInPart();
}

void LoginWin::checkupdate_timeout() {
  if (update_checks::tick(updateCheckTimes) && checkupdate_timer->isActive()) checkupdate_timer->stop();
}

void LoginWin::on_pushButton_version_clicked() {
  Http* http = Http::getInstance();
  auto* notice = new CNoUpdate(this);
  notice->setGeometry(ui->centralwidget->rect());
  notice->setAttribute(Qt::WA_DeleteOnClose);
  // Once the check has ended: the offer when the update host names a newer version, else the notice,
  // "up to date" only when the host answered that check.
  const auto showResult = [this, http](CNoUpdate* notice) {
    if (http->hasDownload()) {
      notice->close();
      update_version = http->getDownloadVer();
      auto* offer = new CUpdateTip(this);
      offer->setGeometry(ui->centralwidget->rect());
      offer->setAttribute(Qt::WA_DeleteOnClose);
      connect(offer, &CUpdateTip::do_update, this, &LoginWin::on_do_update);
      offer->show();
      return;
    }
    if (http->lastCheckResult() == Http::CheckResult::Answered)
      notice->showUpToDate();
    else
      notice->showCheckNotMade();
  };
  // Every click asks the update host again (a check still running answers for it); the notice says
  // so meanwhile. Closing the notice drops the answer's showing, not the check.
  http->sendGetRequest();
  notice->show();
  if (!http->checkRunning()) return showResult(notice);  // checks are off here: nothing was asked
  notice->showChecking();
  connect(http, &Http::checkFinished, notice, [notice, showResult] { showResult(notice); },
          Qt::SingleShotConnection);
}

void LoginWin::on_do_update() {
  if (update_progress_widget) return;  // one download at a time
  update_progress_widget = new CUpdateProgress(this);
  update_progress_widget->setGeometry(ui->centralwidget->rect());
  update_progress_widget->setAttribute(Qt::WA_DeleteOnClose);
  update_progress_widget->set_update_version(update_version);
  update_progress_widget->show();
  // A refused download ends at once (onFileDownloadfinish closes the card with a tip).
  Http::getInstance()->startDownLoad();
}

void LoginWin::onDownloadProgress(qint64 bytesRead, qint64 totalBytes) {
  if (update_progress_widget) update_progress_widget->onDownloadProgress(bytesRead, totalBytes);
}

void LoginWin::onFileDownloadfinish() {
  Http* http = Http::getInstance();
  fileName_only = http->getDownloadFileName();
  if (quitting) {
    // Exit was chosen (it stops a running download): nothing is installed after it.
    const QString package = http->verifiedPackagePath();
    if (!package.isEmpty()) QFile::remove(package);
    if (update_progress_widget) update_progress_widget->close();
    return;
  }
  if (update_progress_widget) {
    if (http->verifiedPackagePath().isEmpty())
      update_progress_widget->close();
    else
      update_progress_widget->showInstalling();
  }
  // Quit only once the package is installed; a failure leaves a tip and the window running.
  QPointer<LoginWin> window(this);
  update_installer::installDownloaded([window](bool installed) {
    if (installed) return closeForUpdate(window ? window->update_progress_widget.data() : nullptr);
    if (!window) return;
    if (window->update_progress_widget) window->update_progress_widget->close();
    // A refused or failed update holds nothing back: the automatic login it came before follows.
    if (std::exchange(window->loginAfterUpdate, false) && !window->quitting) window->automaticLogin();
  });
}
