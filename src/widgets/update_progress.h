// The download's progress card: a bar and a percentage fed by the update client's counters (the
// amount that arrived when the total is not known), then, while the package is installed, a note
// that says so and that the program closes once it is installed, when the user chose to exit
// meanwhile, how long the exit waits for it at most, and at last that it is installed and the
// program closes now.
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QWidget>

class QTimer;

namespace Ui {
class CUpdateProgress;
}

class CUpdateProgress : public QWidget {
  Q_OBJECT

 public:
  explicit CUpdateProgress(QWidget* parent);
  ~CUpdateProgress() override;

  // The new version's text; an empty text is kept as "-.-.-". The card's texts stay as they are.
  void set_update_version(QString& version);
  QString updateVersion() const { return m_version; }

  // The download has ended and the package is being installed.
  void showInstalling();
  // The package is installed and the program closes now.
  void showInstalled();
  // What the user is told once the update is installed (also as a tip, which shows when the window
  // is hidden): the program closes now, to be started again.
  static QString installedText();
  bool installingShown() const { return m_installing; }
  // Exit waits for the installation, which ends by `deadline` at the latest: the note says so and
  // counts the seconds down.
  void showExitWaiting(QDeadlineTimer deadline);
  QString noteText() const;

 public slots:
  void onDownloadProgress(qint64 received, qint64 total);

 private:
  Ui::CUpdateProgress* ui;
  void showSecondsLeft();

  QString m_version;
  bool m_installing = false;
  QDeadlineTimer m_exitDeadline;
  QTimer* m_countdown = nullptr;
};
