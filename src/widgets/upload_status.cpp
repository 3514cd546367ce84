#include "widgets/upload_status.h"

#include <chrono>
#include <thread>

#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QTimer>

#include "ui_upload_status.h"

UploadStatus::UploadStatus(QWidget* parent) : QWidget(parent), ui(new Ui::UploadStatus) { ui->setupUi(this); }

UploadStatus::~UploadStatus() { delete ui; }

void UploadStatus::present(int code) {
  picture_ = code == 200 ? QStringLiteral(":/images/upload_success.png") : QStringLiteral(":/images/upload_failed.png");
  ui->label_connecting_pic->setPixmap(QPixmap::fromImage(QImage(picture_)));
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

void UploadStatus::showResult(int code) {
  present(code);
  QTimer::singleShot(1000, this, [this] {
    hide();
    emit resultHidden();
  });
}
