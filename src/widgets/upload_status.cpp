/*
 * Drives the upload card from one private state. showState sets the animation or picture,
 * writeSentence picks the text from that state and the last code, and the public entry points only
 * choose which state to show. showRunning cancels any pending hide; showResult and
 * showNothingToSend arm a single-shot timer that hides the card after kResultShownMs and then
 * emits resultHidden. Show is a blocking variant that keeps the result up for one second, either
 * by spinning a local event loop on the GUI thread or by sleeping the calling thread.
 */
#include "widgets/upload_status.h"

#include <chrono>
#include <thread>

#include <QEvent>
#include <QEventLoop>
#include <QImage>
#include <QMovie>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include "ui_upload_status.h"

UploadStatus::UploadStatus(QWidget* parent) : QWidget(parent), ui(new Ui::UploadStatus) {
  ui->setupUi(this);
  // Parented to the card, so the animation is deleted with it and needs no delete in the
  // destructor.
  running_ = new QMovie(QStringLiteral(":/images/Connecting.gif"), QByteArray(), this);
  hideLater_ = new QTimer(this);
  hideLater_->setSingleShot(true);
  connect(hideLater_, &QTimer::timeout, this, [this] {
    hide();
    emit resultHidden();
  });
  writeSentence();
}

UploadStatus::~UploadStatus() { delete ui; }

QString UploadStatus::sentence() const { return ui->label_upload_text->text(); }

void UploadStatus::writeSentence() {
  QString text;
  switch (state_) {
    case State::Running: text = tr("Sending the log to the log server…"); break;
    case State::Sent: text = tr("The log has been sent to the log server."); break;
    case State::NotSent:
      // No status at all: the request never reached the service (name, route, connection or TLS).
      text = code_ == 0 ? tr("The log was not sent: the log server could not be reached.")
                        : tr("The log was not sent: the log server answered with error %1.").arg(code_);
      break;
    case State::NothingToSend: text = tr("There is no log to send yet."); break;
  }
  ui->label_upload_text->setText(text);
}

void UploadStatus::showState(State state) {
  state_ = state;
  running_->stop();
  // Detaches the animation first, so a stopped movie never stays on the label once a picture or
  // nothing is set instead.
  ui->label_connecting_pic->setMovie(nullptr);
  if (state == State::Running) {
    picture_.clear();
    ui->label_connecting_pic->setMovie(running_);
    running_->start();
  } else if (state == State::NothingToSend) {
    picture_.clear();
    ui->label_connecting_pic->setPixmap(QPixmap());
  } else {
    picture_ = state == State::Sent ? QStringLiteral(":/images/upload_success.png")
                                    : QStringLiteral(":/images/upload_failed.png");
    ui->label_connecting_pic->setPixmap(QPixmap::fromImage(QImage(picture_)));
  }
  ui->label_connecting_pic->setVisible(state != State::NothingToSend);
  writeSentence();
  show();
  raise();
}

void UploadStatus::present(int code) {
  code_ = code;
  // Only 200 counts as sent: 0 (no answer) and 500 both give NotSent, and code_ then picks which
  // failure sentence writeSentence shows.
  showState(code == 200 ? State::Sent : State::NotSent);
}

void UploadStatus::Show(int code) {
  if (QThread::currentThread() == thread()) {
    present(code);
    // A local loop keeps the GUI painting and the card visible for the second without returning,
    // and hideLater_ plays no part here.
    QEventLoop wait;
    QTimer::singleShot(1000, &wait, &QEventLoop::quit);
    wait.exec();
    hide();
    return;
  }
  // Both calls are queued to the GUI thread, and the caller sleeps between posting them, so the
  // hide follows the present by about one second.
  QMetaObject::invokeMethod(this, "present", Qt::QueuedConnection, Q_ARG(int, code));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  QMetaObject::invokeMethod(this, "hide", Qt::QueuedConnection);
}

void UploadStatus::showRunning() {
  hideLater_->stop();
  showState(State::Running);
}

void UploadStatus::showResult(int code) {
  present(code);
  hideLater_->start(kResultShownMs);
}

void UploadStatus::showNothingToSend() {
  showState(State::NothingToSend);
  hideLater_->start(kResultShownMs);
}

void UploadStatus::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    ui->retranslateUi(this);
    // retranslateUi resets the label's text from the form, so the sentence is rebuilt afterwards
    // for the current state and code.
    writeSentence();
  }
  QWidget::changeEvent(event);
}
