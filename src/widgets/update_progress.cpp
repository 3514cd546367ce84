/*
 * Drives the update card from the download counters and then through the install stages. Once
 * showInstalling sets m_installing, download progress is ignored, so a late counter cannot pull
 * the bar back. showExitWaiting starts a one-second countdown, made once and reused, that rewrites
 * the note from the exit deadline. showInstalled stops the countdown and puts up the final note.
 */
#include "widgets/update_progress.h"

#include <algorithm>

#include <QColor>
#include <QLocale>
#include <QGraphicsDropShadowEffect>
#include <QTimer>

#include "ui_update_progress.h"

CUpdateProgress::CUpdateProgress(QWidget* parent) : QWidget(parent), ui(new Ui::CUpdateProgress) {
  ui->setupUi(this);
  // Parented to ui->widget, so it goes away with that widget.
  auto* shadow = new QGraphicsDropShadowEffect(ui->widget);
  shadow->setBlurRadius(5);
  shadow->setColor(QColor(226, 220, 238, 255));
  shadow->setOffset(0, 0);
  ui->widget->setGraphicsEffect(shadow);
}

CUpdateProgress::~CUpdateProgress() { delete ui; }

void CUpdateProgress::set_update_version(QString& version) {
  m_version = version.isEmpty() ? QStringLiteral("-.-.-") : version;
}

void CUpdateProgress::onDownloadProgress(qint64 received, qint64 total) {
  if (m_installing) return;
  // Without a total (-1 when the host names none) the card shows how much has arrived.
  if (total <= 0) {
    // One decimal in base-1024 units: 1536 bytes shows "1.5 KB".
    if (received > 0) ui->label_s_progressbar->setText(QLocale::c().formattedDataSize(received, 1, QLocale::DataSizeTraditionalFormat));
    return;
  }
  // Integer percent in qint64, so received*100 stays in range for large files: 512 of 2048 bytes
  // gives 25.
  const qint64 percent = received * 100 / total;
  ui->progressBar_update->setValue(static_cast<int>(percent));
  ui->progressBar_update->repaint();
  ui->label_s_progressbar->setText(QStringLiteral("%1%").arg(percent));
}

void CUpdateProgress::showInstalling() {
  m_installing = true;
  ui->progressBar_update->setValue(ui->progressBar_update->maximum());
  ui->label_s_progressbar->clear();
  ui->label_new_version->setText(
      tr("      Installing the new version of YBEX. The program closes once it is installed……"));
}

void CUpdateProgress::showInstalled() {
  // Reuses showInstalling for the full bar and the flag, then replaces its note.
  showInstalling();
  if (m_countdown) m_countdown->stop();
  ui->label_new_version->setText(QStringLiteral("      ") + installedText());
}

QString CUpdateProgress::installedText() {
  return tr("The new version of YBEX is installed. The program closes now: please start it again.");
}

void CUpdateProgress::showExitWaiting(QDeadlineTimer deadline) {
  showInstalling();
  m_exitDeadline = deadline;
  if (!m_countdown) {
    m_countdown = new QTimer(this);
    connect(m_countdown, &QTimer::timeout, this, &CUpdateProgress::showSecondsLeft);
  }
  m_countdown->start(1000);
  showSecondsLeft();
}

void CUpdateProgress::showSecondsLeft() {
  // Rounds up: 1500 ms left shows 2 s, and an expired deadline shows 0.
  const qint64 seconds = (std::max<qint64>(0, m_exitDeadline.remainingTime()) + 999) / 1000;
  ui->label_new_version->setText(tr("      The program exits once the installation has ended, in %1 s at most……").arg(seconds));
}

QString CUpdateProgress::noteText() const { return ui->label_new_version->text(); }
