// The result popup of the error-log upload: a success or failure picture for one second.
#pragma once

#include <QWidget>

namespace Ui {
class UploadStatus;
}

class UploadStatus : public QWidget {
  Q_OBJECT

 public:
  explicit UploadStatus(QWidget* parent = nullptr);
  ~UploadStatus() override;

  // Shows the picture for `code` (200 success, anything else failure) for one second and returns
  // after it was hidden again. Callable from any thread; the widget work runs on the GUI thread.
  void Show(int code);

  // The picture last chosen by Show (its resource path).
  QString currentPicture() const { return picture_; }

 public slots:
  // Shows the picture for `code` and hides it again a second later, without waiting for it; the
  // error log's upload calls it through its signal (ErrorLogNs::UploadErrorLog::setStatus).
  void showResult(int code);

 signals:
  // The picture that showResult put up has been hidden again.
  void resultHidden();

 private:
  Q_INVOKABLE void present(int code);

  Ui::UploadStatus* ui;
  QString picture_;
};
