// The error log's upload as the window shows it: the busy indicator while an upload runs and the
// result popup after it. The upload's thread only emits; each widget gets the signals queued to
// its own thread, and its links end when it is deleted, so no upload reaches a widget that is gone.
#include <QWidget>

#include "access/error_log.h"
#include "widgets/upload_status.h"

namespace ErrorLogNs {

void UploadErrorLog::setLoading(QWidget* widget) {
  QObject::disconnect(m_loadingShow);
  QObject::disconnect(m_loadingHide);
  if (widget == nullptr) return;
  m_loadingShow = QObject::connect(&uploadSignals, &UploadSignals::started, widget, &QWidget::show);
  m_loadingHide = QObject::connect(&uploadSignals, &UploadSignals::finished, widget, &QWidget::hide);
}

void UploadErrorLog::setStatus(UploadStatus* popup) {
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
  m_statusShow = QObject::connect(&uploadSignals, &UploadSignals::finished, popup, &UploadStatus::showResult);
  // Both on the GUI thread, where the popup lives; the error log outlives every popup.
  m_statusHidden = QObject::connect(popup, &UploadStatus::resultHidden, [this] { resultGone(false); });
  m_statusDestroyed = QObject::connect(popup, &QObject::destroyed, [this] { resultGone(true); });
}

}  // namespace ErrorLogNs
