/*
 * Opens an absolute folder by starting at / and descending one level at a time with openat. Each
 * directory is checked with fstat on the descriptor actually held, before its child is opened, so
 * the checks apply to the very directories walked. When makeMissing is set, missing levels are
 * made 0700 on the way. The last descriptor is returned only if it belongs to this user with mode
 * 0700, and every descriptor the walk opened is closed on each path that refuses.
 */
#include "update/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QStringList>

namespace private_folder {

namespace {

QString errorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Why a directory on the way to the folder could let another user swap what lies below it; empty
// when it cannot.
QString unsafeLevel(const struct stat& st, const QString& path) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return QStringLiteral("%1 belongs to another user").arg(path);
  // Group or other write access is allowed only with the sticky bit, so a 1777 folder such as /tmp
  // passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return QStringLiteral("%1 can be written by other users").arg(path);
  return {};
}

int openLevel(int at, const QByteArray& name) {
  // A level that is a link, or not a directory, is refused (O_NOFOLLOW, O_DIRECTORY).
  return ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int open(const QString& path, QString& refusal, bool makeMissing) {
  refusal.clear();
  const QStringList levels = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // A path like "/a/../b" is refused. Empty parts are skipped, so "//a" walks just "a".
  if (!path.startsWith(QLatin1Char('/')) || levels.isEmpty() || levels.contains(QStringLiteral(".")) ||
      levels.contains(QStringLiteral(".."))) {
    refusal = QStringLiteral("%1 is not a plain absolute path").arg(path);
    return -1;
  }
  int at = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  QString walked = QStringLiteral("/");
  bool madeLast = false;
  for (qsizetype i = 0; at >= 0 && i < levels.size(); ++i) {
    struct stat st {};
    if (::fstat(at, &st) != 0) {
      refusal = QStringLiteral("%1 cannot be read: %2").arg(walked, errorText());
      break;
    }
    // The directory checked here is the parent `at`. The folder itself gets its own check after
    // the loop.
    if (const QString why = unsafeLevel(st, walked); !why.isEmpty()) {
      refusal = why;
      break;
    }
    const QByteArray name = levels[i].toLocal8Bit();
    // For i == 0 this gives "/usr", not "//usr".
    walked = (i == 0 ? QString() : walked) + QLatin1Char('/') + levels[i];
    int next = openLevel(at, name);
    // Reset at each level, so only the creation of the last level counts.
    madeLast = false;
    // Without makeMissing, a missing level returns -1 with `refusal` left empty, as the header
    // promises.
    if (next < 0 && errno == ENOENT && !makeMissing) {
      ::close(at);
      return -1;
    }
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, name.constData(), 0700) == 0) {
        madeLast = true;
      } else if (errno != EEXIST) {
        refusal = QStringLiteral("%1 cannot be made: %2").arg(walked, errorText());
        break;
      }
      next = openLevel(at, name);
    }
    if (next < 0) {
      refusal = QStringLiteral("%1 is not a directory of its own: %2").arg(walked, errorText());
      break;
    }
    ::close(at);
    at = next;
  }
  // Reached with an empty refusal only when / itself could not be opened, because then the loop
  // never ran.
  if (at < 0 && refusal.isEmpty()) refusal = QStringLiteral("/ cannot be opened: %1").arg(errorText());
  if (!refusal.isEmpty()) {
    if (at >= 0) ::close(at);
    return -1;
  }
  struct stat st {};
  if (::fstat(at, &st) != 0 || st.st_uid != ::geteuid()) {
    refusal = QStringLiteral("%1 does not belong to this user").arg(path);
  } else if ((st.st_mode & 07777) != 0700) {
    // The umask may have taken bits from a folder made here; one found here is left as it is.
    if (!madeLast)
      refusal = QStringLiteral("%1 is not private (mode %2, not 0700)")
                    .arg(path)
                    .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else if (::fchmod(at, 0700) != 0)
      refusal = QStringLiteral("%1 cannot be made private: %2").arg(path, errorText());
  }
  if (!refusal.isEmpty()) {
    ::close(at);
    return -1;
  }
  return at;
}

}  // namespace private_folder
