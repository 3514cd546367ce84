/*
 * Opens the private package folder, locks it, clears what an earlier client left in it and makes
 * the dpkg temporary subfolder. Package files are then created, checked and removed only through
 * the folder's descriptor, without following links. The exclusive lock is held on that descriptor
 * for the object's whole life. When the lock cannot be had, no descriptor is kept and every file
 * call refuses. Only regular files with package names and the tmp tree count as the client's own;
 * anything else in the folder is left as it is.
 */
#include "update/update_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <QByteArray>
#include <QList>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "update/private_folder.h"

namespace {

const char* const kDpkgTemp = "tmp";

// Set by setFolderPath. Empty means the fixed folder.
QString& chosenFolder() {
  static QString folder;
  return folder;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
QString errorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The names of a directory's entries (a descriptor this call leaves open), "." and ".." left out.
QList<QByteArray> entryNames(int dir) {
  QList<QByteArray> names;
  // The descriptor is duplicated because closedir closes the descriptor it was given, and the
  // caller's must stay open.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* stream = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!stream) {
    // When the stream cannot be made, the list comes back empty, so an unreadable folder looks
    // empty.
    if (copy >= 0) ::close(copy);
    return names;
  }
  // The copy shares the position: reading starts over from the first entry.
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const QByteArray name = entry->d_name;
    if (name != "." && name != "..") names.append(name);
  }
  ::closedir(stream);
  return names;
}

// Removes the entry `name` of the directory `dir` with everything below it, links not followed.
void removeTree(int dir, const QByteArray& name) {
  // When the entry cannot be opened as a directory (a file, or a link not followed), it is
  // unlinked itself, so a link goes and its target stays.
  const int sub = ::openat(dir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    ::unlinkat(dir, name.constData(), 0);
    return;
  }
  // The entries below are removed first, because AT_REMOVEDIR only removes an empty directory.
  for (const QByteArray& below : entryNames(sub)) removeTree(sub, below);
  ::close(sub);
  ::unlinkat(dir, name.constData(), AT_REMOVEDIR);
}

}  // namespace

QString UpdateTempDir::folderPath() {
  return chosenFolder().isEmpty() ? QString::fromLatin1(kFixedFolder) : chosenFolder();
}

void UpdateTempDir::setFolderPath(const QString& path) { chosenFolder() = path; }

bool UpdateTempDir::isPackageName(const QString& name) {
  // Letters, digits and "._+-" only, then ".deb": nothing of a path, a line end or a shell word. (No
  // pattern object: the folder is also emptied while the program's statics go.)
  if (!name.endsWith(QLatin1String(".deb")) || name.size() <= 4) return false;
  return std::all_of(name.begin(), name.end(), [](QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
           c == QLatin1Char('_') || c == QLatin1Char('+') || c == QLatin1Char('-');
  });
}

UpdateTempDir::UpdateTempDir() {
  const QString path = folderPath();
  int fd = private_folder::open(path, m_refusal);
  // LOCK_NB fails at once when another process holds the lock, instead of waiting for it.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Another client, or the supervisor of an installation whose client has gone: nothing here is
    // this client's to remove.
    m_refusal = QStringLiteral("%1 is in use by another client or its installation").arg(path);
    ::close(fd);
    // std::exchange returns the old value, so only the first refusal in the process is logged.
    static bool inUseLogged = false;
    if (!std::exchange(inUseLogged, true))
      logger->error("[UPDATE ERROR] no update folder: %s: it is left as it is",
                    m_refusal.toLocal8Bit().constData());
    return;
  }
  if (fd < 0) {
    logger->error("[UPDATE ERROR] no update folder: %s", m_refusal.toLocal8Bit().constData());
    return;
  }
  // The descriptor is kept only once the lock is held. Because both the emptying and the
  // destructor depend on it, a folder locked by another process is never emptied.
  m_fd = fd;
  // Emptying comes before mkdirat, so a tmp left over from an earlier client cannot make mkdirat
  // fail because it already exists.
  if (const int removed = removeOwnEntries(); removed > 0)
    logger->info("update: removed %d entries of %s, left behind by a client that ended during an update", removed,
                 path.toLocal8Bit().constData());
  if (::mkdirat(m_fd, kDpkgTemp, 0700) != 0) {
    m_refusal = QStringLiteral("%1/%2 cannot be made: %3").arg(path, QLatin1String(kDpkgTemp), errorText());
    logger->error("[UPDATE ERROR] no update folder: %s", m_refusal.toLocal8Bit().constData());
    return;
  }
  // The path is set only when every step succeeded, so dpkgTempPath stays empty otherwise.
  m_path = path;
}

UpdateTempDir::~UpdateTempDir() {
  if (m_fd < 0) return;
  // The folder is emptied, tmp included, before its descriptor is closed and the lock released.
  removeOwnEntries();
  ::close(m_fd);
}

QString UpdateTempDir::dpkgTempPath() const {
  return m_path.isEmpty() ? QString() : m_path + QLatin1Char('/') + QLatin1String(kDpkgTemp);
}

int UpdateTempDir::removeOwnEntries() {
  int removed = 0;
  // Each tmp tree or package file counts once, however much it holds.
  for (const QByteArray& name : entryNames(m_fd)) {
    if (name == kDpkgTemp) {
      removeTree(m_fd, name);
    } else if (struct stat st {}; isPackageName(QString::fromLocal8Bit(name)) &&
                                  ::fstatat(m_fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISREG(st.st_mode)) {
      ::unlinkat(m_fd, name.constData(), 0);
    } else {
      continue;  // not the client's: it stays
    }
    ++removed;
  }
  return removed;
}

int UpdateTempDir::createFile(const QString& name) const {
  if (m_fd < 0 || !isPackageName(name)) return -1;
  const QByteArray local = name.toLocal8Bit();
  ::unlinkat(m_fd, local.constData(), 0);
  return ::openat(m_fd, local.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void UpdateTempDir::removeFile(const QString& name) const {
  // The same name check as createFile, so only package-named entries can be removed.
  if (m_fd < 0 || !isPackageName(name)) return;
  ::unlinkat(m_fd, name.toLocal8Bit().constData(), 0);
}

bool UpdateTempDir::holds(const QString& name, int fd) const {
  struct stat entry {};
  struct stat held {};
  if (m_fd < 0 || fd < 0 || ::fstatat(m_fd, name.toLocal8Bit().constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd, &held) != 0)
    return false;
  // The entry and the descriptor are the same file only when the device and inode match. A single
  // link rules out another name for the same file. For example, a file put in the entry's place
  // has another inode and gives false.
  return S_ISREG(entry.st_mode) && entry.st_dev == held.st_dev && entry.st_ino == held.st_ino && entry.st_nlink == 1;
}
