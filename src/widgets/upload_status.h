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

  // Follows the error log's uploads: `busy` (when given) is shown while one runs, and this popup
  // shows each one's result for a second. Hidden until then. Either widget may be deleted at any
  // time: its connections end with it.
  void followUploads(QWidget* busy = nullptr);

 public slots:
  // Shows the picture for `code` and hides it again a second later, without waiting for it.
  void showResult(int code);

 private:
  Q_INVOKABLE void present(int code);

  Ui::UploadStatus* ui;
  QString picture_;
};
