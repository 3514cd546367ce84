#include "widgets/update_temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <QDir>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"

namespace {

const char* const kPrefix = "edge-client-update-";
const char* const kLockName = "/.lock";
// A directory without its lock is taken for one that is just being made, until it is this old.
const time_t kUnlockedGraceSeconds = 60;

QString tempRoot() { return QDir::tempPath(); }

struct Lock {
  int fd = -1;          // the lock, taken
  bool missing = false;  // the directory has no lock (yet)
};

// Takes the lock of a directory; fd stays -1 when another process holds it or it cannot be opened.
Lock takeLock(const QString& dir, bool create) {
  Lock lock;
  const QByteArray path = (dir + QLatin1String(kLockName)).toLocal8Bit();
  const int fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    lock.missing = errno == ENOENT;
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return lock;
  }
  lock.fd = fd;
  return lock;
}

// Why a package kept below `root` could be swapped by another user before dpkg opens it by its path;
// empty when it cannot. Every directory from the file system's root down to `root` (links resolved)
// must belong to root or to this user and be writable by nobody else, unless its sticky bit keeps
// others from renaming what is not theirs.
QString unsafeRoot(const QString& root) {
  char resolved[PATH_MAX];
  if (!::realpath(root.toLocal8Bit().constData(), resolved)) return QStringLiteral("%1 cannot be resolved").arg(root);
  QByteArray path = resolved;
  while (true) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
      return QStringLiteral("%1 is not a directory").arg(QString::fromLocal8Bit(path));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return QStringLiteral("%1 belongs to another user").arg(QString::fromLocal8Bit(path));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return QStringLiteral("%1 can be written by other users").arg(QString::fromLocal8Bit(path));
    if (path == "/") return {};
    const qsizetype slash = path.lastIndexOf('/');
    path.truncate(slash > 0 ? slash : 1);
  }
}

// The template of this process's directory; empty when the temporary root is not safe.
QString freshTemplate() {
  if (const QString why = unsafeRoot(tempRoot()); !why.isEmpty()) {
    logger->error("[UPDATE ERROR] no update directory under %s: %s", tempRoot().toLocal8Bit().constData(),
                  why.toLocal8Bit().constData());
    return {};
  }
  UpdateTempDir::removeLeftovers();
  return tempRoot() + QLatin1Char('/') + QLatin1String(kPrefix) + QStringLiteral("XXXXXX");
}

// Only our own real directories are looked at: no link, nothing another user made.
bool ownDirectory(const QString& path, struct stat& st) {
  return ::lstat(path.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

UpdateTempDir::UpdateTempDir() {
  const QString pattern = freshTemplate();
  if (pattern.isEmpty()) return;
  m_dir = std::make_unique<QTemporaryDir>(pattern);
  if (!m_dir->isValid()) return;
  m_lock = takeLock(m_dir->path(), true).fd;
  if (m_lock < 0) {
    logger->error("[UPDATE ERROR] the update directory cannot be locked: %s", m_dir->path().toLocal8Bit().constData());
    return;
  }
  m_path = m_dir->path();
}

UpdateTempDir::~UpdateTempDir() {
  if (m_dir) m_dir->remove();
  if (m_lock >= 0) ::close(m_lock);
}

int UpdateTempDir::removeLeftovers() {
  int removed = 0;
  const QDir root(tempRoot());
  const QStringList names = root.entryList({QLatin1String(kPrefix) + QLatin1Char('*')},
                                           QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
  for (const QString& name : names) {
    const QString path = root.filePath(name);
    struct stat st {};
    if (!ownDirectory(path, st)) continue;
    const Lock lock = takeLock(path, false);
    if (lock.fd < 0 && !(lock.missing && std::time(nullptr) - st.st_mtime > kUnlockedGraceSeconds)) continue;
    const bool gone = QDir(path).removeRecursively();
    if (lock.fd >= 0) ::close(lock.fd);
    if (!gone) continue;
    ++removed;
    logger->info("update: removed %s, left behind by a client that ended during a download", path.toLocal8Bit().constData());
  }
  return removed;
}
