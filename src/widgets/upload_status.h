// The error-log upload's card: while the upload runs, the running animation and a sentence that
// says so; at its end a success or failure picture with a sentence that says whether the log was
// sent and, when not, why.
#pragma once

#include <QWidget>

class QMovie;
class QTimer;

namespace Ui {
class UploadStatus;
}

class UploadStatus : public QWidget {
  Q_OBJECT

 public:
  // How long showResult keeps its result on the card: long enough to read the sentence.
  static constexpr int kResultShownMs = 5000;

  explicit UploadStatus(QWidget* parent = nullptr);
  ~UploadStatus() override;

  // Shows the picture for `code` (200 success, anything else failure) for one second and returns
  // after it was hidden again. Callable from any thread; the widget work runs on the GUI thread.
  void Show(int code);

  // The picture last chosen (its resource path; empty while the upload runs or when there was
  // nothing to send) and the sentence shown.
  QString currentPicture() const { return picture_; }
  QString sentence() const;

 public slots:
  // The upload has started: the card says so until its result comes.
  void showRunning();
  // Shows the result for `code` (the log service's HTTP status; 0 when none came) and hides it
  // again kResultShownMs later, without waiting for it; the error log's upload calls it through its
  // signal (ErrorLogNs::UploadErrorLog::setStatus).
  void showResult(int code);
  // An upload was asked for with no records: the card says there is nothing to send.
  void showNothingToSend();

 signals:
  // The result that showResult put up has been hidden again.
  void resultHidden();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  enum class State { Running, Sent, NotSent, NothingToSend };

  Q_INVOKABLE void present(int code);
  void showState(State state);
  void writeSentence();

  Ui::UploadStatus* ui;
  QString picture_;
  State state_ = State::Sent;
  int code_ = 200;
  QMovie* running_ = nullptr;
  QTimer* hideLater_ = nullptr;
};
