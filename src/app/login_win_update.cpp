// The window's side of updating: the version checks after start-up, the offer, the download with
// its progress card, and the installation (the card stays, saying so) that ends the program when it
// succeeded.
#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <utility>

#include "app/login_win.h"
#include "app/update_checks.h"
#include "app/update_installer.h"
#include "app/login_form.h"
#include "update/update_client.h"
#include "widgets/no_update.h"
#include "widgets/update_progress.h"
#include "widgets/update_tip.h"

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
  if (http->hasDownload()) {
    update_version = http->getDownloadVer();
    auto* offer = new CUpdateTip(this);
    offer->setGeometry(ui->centralwidget->rect());
    offer->setAttribute(Qt::WA_DeleteOnClose);
    connect(offer, &CUpdateTip::do_update, this, &LoginWin::on_do_update);
    offer->show();
    return;
  }
  auto* notice = new CNoUpdate(this);
  notice->setGeometry(ui->centralwidget->rect());
  notice->setAttribute(Qt::WA_DeleteOnClose);
  // "Up to date" only when the update host answered the last check that ended.
  if (http->lastCheckResult() != Http::CheckResult::Answered) notice->showCheckNotMade();
  notice->show();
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
    if (installed) return QCoreApplication::quit();
    if (!window) return;
    if (window->update_progress_widget) window->update_progress_widget->close();
    // A refused or failed update holds nothing back: the automatic login it came before follows.
    if (std::exchange(window->loginAfterUpdate, false) && !window->quitting) window->automaticLogin();
  });
}
