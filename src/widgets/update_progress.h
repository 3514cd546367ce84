// The download's progress card: a bar and a percentage fed by the update client's counters (the
// amount that arrived when the total is not known), then, while the package is installed, a note
// that says so.
#pragma once

#include <QString>
#include <QWidget>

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
  bool installingShown() const { return m_installing; }

 public slots:
  void onDownloadProgress(qint64 received, qint64 total);

 private:
  Ui::CUpdateProgress* ui;
  QString m_version;
  bool m_installing = false;
};
