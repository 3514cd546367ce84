// The download's progress card: a bar and a percentage fed by the update client's counters.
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

 public slots:
  void onDownloadProgress(qint64 received, qint64 total);

 private:
  Ui::CUpdateProgress* ui;
  QString m_version;
};
