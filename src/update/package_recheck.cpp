#include "update/package_recheck.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <QCryptographicHash>
#include <QMetaObject>

namespace {

// Why the bytes behind `fd` are not `size` bytes with that digest; empty when they are.
QString difference(int fd, qint64 size, const QByteArray& sha256, const std::atomic<bool>& stop) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray buffer(1 << 16, Qt::Uninitialized);
  qint64 offset = 0;
  while (!stop) {
    const ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(buffer.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return QStringLiteral("the package file cannot be read");
    if (n == 0) break;
    hash.addData(QByteArrayView(buffer.constData(), n));
    offset += n;
  }
  if (stop) return QStringLiteral("the check was stopped");
  if (offset != size || hash.result().toHex() != sha256)
    return QStringLiteral("the package changed after its download");
  return {};
}

}  // namespace

PackageRecheck::PackageRecheck(int fd, qint64 size, QByteArray sha256Hex, QObject* parent)
    : QObject(parent), m_fd(fd), m_size(size), m_sha256(std::move(sha256Hex)) {}

PackageRecheck::~PackageRecheck() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void PackageRecheck::start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this, fd = m_fd, size = m_size, sha256 = m_sha256] {
    const QString why = difference(fd, size, sha256, m_stop);
    // Queued to this object's thread; dropped when the object goes first (it joins this thread).
    QMetaObject::invokeMethod(this, [this, why] { emit finished(why); }, Qt::QueuedConnection);
  });
}
