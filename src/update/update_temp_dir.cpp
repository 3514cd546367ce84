#include "update/update_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QList>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"

namespace {

const char* const kDpkgTemp = "tmp";

QString errorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Why a directory on the way to the folder could let another user swap what lies below it; empty
// when it cannot.
QString unsafeLevel(const struct stat& st, const QString& path) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return QStringLiteral("%1 belongs to another user").arg(path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return QStringLiteral("%1 can be written by other users").arg(path);
  return {};
}

// Removes everything below the directory `dir` (a descriptor this call closes); counts the entries
// at its top.
int removeBelow(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return 0;
  }
  QList<QByteArray> names;
  while (const dirent* entry = ::readdir(stream)) {
    const QByteArray name = entry->d_name;
    if (name != "." && name != "..") names.append(name);
  }
  for (const QByteArray& name : names) {
    const int sub = ::openat(::dirfd(stream), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      removeBelow(sub);
      ::unlinkat(::dirfd(stream), name.constData(), AT_REMOVEDIR);
    } else {
      ::unlinkat(::dirfd(stream), name.constData(), 0);
    }
  }
  ::closedir(stream);
  return static_cast<int>(names.size());
}

}  // namespace

QString UpdateTempDir::folderPath() {
  const QString chosen = qEnvironmentVariable("EDGE_UPDATE_DIR");
  return chosen.isEmpty() ? QString::fromLatin1(kFixedFolder) : chosen;
}

UpdateTempDir::UpdateTempDir() {
  const QString path = folderPath();
  const QStringList levels = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (!path.startsWith(QLatin1Char('/')) || levels.isEmpty() || levels.contains(QStringLiteral(".")) ||
      levels.contains(QStringLiteral(".."))) {
    m_refusal = QStringLiteral("%1 is not a plain absolute path").arg(path);
  }
  int at = m_refusal.isEmpty() ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  QString walked = QStringLiteral("/");
  for (qsizetype i = 0; at >= 0 && i < levels.size(); ++i) {
    struct stat st {};
    if (::fstat(at, &st) != 0) {
      m_refusal = QStringLiteral("%1 cannot be read: %2").arg(walked, errorText());
      break;
    }
    if (const QString why = unsafeLevel(st, walked); !why.isEmpty()) {
      m_refusal = why;
      break;
    }
    const QByteArray name = levels[i].toLocal8Bit();
    walked = (i == 0 ? QString() : walked) + QLatin1Char('/') + levels[i];
    // A level that is a link, or not a directory, is refused (O_NOFOLLOW, O_DIRECTORY).
    int next = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(at, name.constData(), 0700) != 0 && errno != EEXIST) {
        m_refusal = QStringLiteral("%1 cannot be made: %2").arg(walked, errorText());
        break;
      }
      next = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      m_refusal = QStringLiteral("%1 is not a directory of its own: %2").arg(walked, errorText());
      break;
    }
    ::close(at);
    at = next;
  }
  if (!m_refusal.isEmpty()) {
    if (at >= 0) ::close(at);
    logger->error("[UPDATE ERROR] no update folder: %s", m_refusal.toLocal8Bit().constData());
    return;
  }
  struct stat st {};
  if (::fstat(at, &st) != 0 || st.st_uid != ::geteuid()) {
    m_refusal = QStringLiteral("%1 does not belong to this user").arg(path);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(at, 0700) != 0) {
    m_refusal = QStringLiteral("%1 cannot be made private: %2").arg(path, errorText());
  } else if (::flock(at, LOCK_EX | LOCK_NB) != 0) {
    m_refusal = QStringLiteral("%1 is in use by another client").arg(path);
  }
  if (!m_refusal.isEmpty()) {
    ::close(at);
    logger->error("[UPDATE ERROR] no update folder: %s", m_refusal.toLocal8Bit().constData());
    return;
  }
  m_fd = at;
  if (const int removed = removeContents(); removed > 0)
    logger->info("update: removed %d entries of %s, left behind by a client that ended during an update", removed,
                 path.toLocal8Bit().constData());
  if (::mkdirat(m_fd, kDpkgTemp, 0700) != 0) {
    m_refusal = QStringLiteral("%1/%2 cannot be made: %3").arg(path, QLatin1String(kDpkgTemp), errorText());
    logger->error("[UPDATE ERROR] no update folder: %s", m_refusal.toLocal8Bit().constData());
    return;
  }
  m_path = path;
}

UpdateTempDir::~UpdateTempDir() {
  if (m_fd < 0) return;
  removeContents();
  ::close(m_fd);
}

QString UpdateTempDir::dpkgTempPath() const {
  return m_path.isEmpty() ? QString() : m_path + QLatin1Char('/') + QLatin1String(kDpkgTemp);
}

int UpdateTempDir::removeContents() {
  const int copy = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  // The copy shares the position: reading starts over from the first entry.
  ::lseek(copy, 0, SEEK_SET);
  return removeBelow(copy);
}

int UpdateTempDir::createFile(const QString& name) const {
  if (m_fd < 0 || name.contains(QLatin1Char('/'))) return -1;
  const QByteArray local = name.toLocal8Bit();
  ::unlinkat(m_fd, local.constData(), 0);
  return ::openat(m_fd, local.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void UpdateTempDir::removeFile(const QString& name) const {
  if (m_fd < 0 || name.isEmpty() || name.contains(QLatin1Char('/'))) return;
  ::unlinkat(m_fd, name.toLocal8Bit().constData(), 0);
}

bool UpdateTempDir::holds(const QString& name, int fd) const {
  struct stat entry {};
  struct stat held {};
  if (m_fd < 0 || fd < 0 || ::fstatat(m_fd, name.toLocal8Bit().constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd, &held) != 0)
    return false;
  return S_ISREG(entry.st_mode) && entry.st_dev == held.st_dev && entry.st_ino == held.st_ino && entry.st_nlink == 1;
}
