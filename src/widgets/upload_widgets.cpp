// The error log's upload as the window shows it: the busy indicator and the upload's card while an
// upload runs, and the card's result after it. The upload's thread only emits; each widget gets the
// signals queued to its own thread, and its links end when it is deleted, so no upload reaches a
// widget that is gone.
#include <QWidget>

#include "access/error_log.h"
#include "widgets/upload_status.h"

namespace ErrorLogNs {

static_assert(UploadStatus::kResultShownMs < UploadErrorLog::kResultShownBoundMs,
              "the card takes its result off the screen before the upload stops waiting for it");

void UploadErrorLog::setLoading(QWidget* widget) {
  QObject::disconnect(m_loadingShow);
  QObject::disconnect(m_loadingHide);
  if (widget == nullptr) return;
  m_loadingShow = QObject::connect(&uploadSignals, &UploadSignals::started, widget, &QWidget::show);
  m_loadingHide = QObject::connect(&uploadSignals, &UploadSignals::finished, widget, &QWidget::hide);
}

void UploadErrorLog::setStatus(UploadStatus* popup) {
  QObject::disconnect(m_statusRunning);
  QObject::disconnect(m_statusNothing);
  QObject::disconnect(m_statusShow);
  QObject::disconnect(m_statusHidden);
  QObject::disconnect(m_statusDestroyed);
  // A result on the popup being replaced no longer holds the upload.
  resultGone(true);
  if (popup == nullptr) return;
  {
    std::lock_guard lock(m_resultMutex);
    m_hasStatus = true;
  }
  popup->hide();
  m_statusRunning = QObject::connect(&uploadSignals, &UploadSignals::started, popup, &UploadStatus::showRunning);
  m_statusNothing =
      QObject::connect(&uploadSignals, &UploadSignals::nothingToSend, popup, &UploadStatus::showNothingToSend);
  m_statusShow = QObject::connect(&uploadSignals, &UploadSignals::finished, popup, &UploadStatus::showResult);
  // Both on the GUI thread, where the popup lives; the error log outlives every popup.
  m_statusHidden = QObject::connect(popup, &UploadStatus::resultHidden, [this] { resultGone(false); });
  m_statusDestroyed = QObject::connect(popup, &QObject::destroyed, [this] { resultGone(true); });
}

}  // namespace ErrorLogNs
