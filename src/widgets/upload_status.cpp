#include "widgets/upload_status.h"

#include <chrono>
#include <thread>

#include <QEventLoop>
#include <QLabel>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

UploadStatus::UploadStatus(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  label_connecting_pic = new QLabel(this);
  label_connecting_pic->setAlignment(Qt::AlignCenter);
  label_connecting_pic->setMinimumHeight(80);
  layout->addWidget(label_connecting_pic);
}

UploadStatus::~UploadStatus() = default;

void UploadStatus::present(int code) {
  picture_ = code == 200 ? QStringLiteral(":/images/upload_success.png") : QStringLiteral(":/images/upload_failed.png");
  label_connecting_pic->setPixmap(QPixmap::fromImage(QImage(picture_)));
  show();
  raise();
}

void UploadStatus::Show(int code) {
  if (QThread::currentThread() == thread()) {
    present(code);
    QEventLoop wait;
    QTimer::singleShot(1000, &wait, &QEventLoop::quit);
    wait.exec();
    hide();
    return;
  }
  QMetaObject::invokeMethod(this, "present", Qt::QueuedConnection, Q_ARG(int, code));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  QMetaObject::invokeMethod(this, "hide", Qt::QueuedConnection);
}
