// The result popup of the error-log upload: a success or failure picture for one second.
#pragma once

#include <QWidget>

class QLabel;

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

 private:
  Q_INVOKABLE void present(int code);

  QLabel* label_connecting_pic = nullptr;
  QString picture_;
};
