/*
 * Keeps the newest update manifest issue time in a record file in a private folder, together with
 * a copy in memory that only grows. newest() opens the folder without making it and takes the
 * larger of the file's time and the memory's. take() opens or makes the folder and locks it. It
 * then reads the record again, and only for a newer time writes a new file, flushes it and renames
 * it over the record. Any failure is logged at most once per object.
 */
#include "update/manifest_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <QByteArray>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "update/private_folder.h"

namespace {

// Kept in the same folder as the record, so renameat replaces the record within one file system.
const char* const kNewFile = "newest-update-manifest.new";
// The record is one number of at most 19 digits and a line feed.
constexpr qsizetype kRecordBound = 32;

// A function-local static: empty until a test names a folder, and folderPath() then gives the
// fixed one.
QString& chosenFolder() {
  static QString folder;
  return folder;
}

QString errorText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Goes on after partial writes and EINTR; a write of 0 bytes counts as failure, so the loop cannot
// spin.
bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

QString ManifestRecord::folderPath() {
  return chosenFolder().isEmpty() ? QString::fromLatin1(kFixedFolder) : chosenFolder();
}

void ManifestRecord::setFolderPath(const QString& path) { chosenFolder() = path; }

void ManifestRecord::logFailureOnce(const QString& why) {
  if (std::exchange(m_failureLogged, true)) return;
  logger->error("[UPDATE ERROR] the newest update manifest's time cannot be kept: %s; this run remembers it "
                "alone",
                why.toLocal8Bit().constData());
}

qint64 ManifestRecord::readFile(int dir) {
  // O_NOFOLLOW makes a symbolic link at the name fail to open; that is logged, and the record
  // counts as 0.
  const int fd = ::openat(dir, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      logFailureOnce(QStringLiteral("%1 cannot be read: %2").arg(QLatin1String(kFileName), errorText()));
    return 0;
  }
  // One byte more than the bound, so a file too long to be a record shows as longer than
  // kRecordBound and is refused.
  char buffer[kRecordBound + 1];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A failed read gives empty text; ok then stays false, so text.front() is only reached on
  // non-empty text.
  const QByteArray text(buffer, std::max<ssize_t>(0, n));
  bool ok = false;
  const qint64 time =
      text.endsWith('\n') && text.size() <= kRecordBound ? text.chopped(1).toLongLong(&ok) : 0;
  // The first-character check refuses what toLongLong would still accept, such as a leading sign
  // or blank: "+5\n".
  if (!ok || time < 0 || text.front() < '0' || text.front() > '9') {
    logFailureOnce(QStringLiteral("%1 holds no time").arg(QLatin1String(kFileName)));
    return 0;
  }
  return time;
}

qint64 ManifestRecord::newest() {
  QString why;
  // Reading makes nothing: no folder, no record yet.
  const int dir = private_folder::open(folderPath(), why, false);
  if (dir < 0) {
    if (!why.isEmpty()) logFailureOnce(why);
    return m_newest;
  }
  // The larger of the two is kept, so an older or removed file never lowers what this process has
  // seen.
  m_newest = std::max(m_newest, readFile(dir));
  ::close(dir);
  return m_newest;
}

void ManifestRecord::take(qint64 issued) {
  QString why;
  const int dir = private_folder::open(folderPath(), why);
  if (dir < 0) {
    logFailureOnce(why);
    m_newest = std::max(m_newest, issued);
    return;
  }
  // Under the folder's lock: another client's record is read again and never moved back.
  while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Reading again under the lock lets a newer time written by another client win; an issued time
  // that is not newer writes nothing.
  m_newest = std::max(m_newest, readFile(dir));
  if (issued > m_newest) {
    m_newest = issued;
    ::unlinkat(dir, kNewFile, 0);
    const int fd = ::openat(dir, kNewFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Flushed before the rename, so the record's name never points at unflushed contents.
    const bool written = fd >= 0 && writeAll(fd, QByteArray::number(issued) + '\n') && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // On failure the in-memory time is already raised; only the new file is removed.
    if (!written || ::renameat(dir, kNewFile, dir, kFileName) != 0) {
      logFailureOnce(QStringLiteral("%1 cannot be written: %2").arg(QLatin1String(kFileName), errorText()));
      ::unlinkat(dir, kNewFile, 0);
    } else {
      ::fsync(dir);
    }
  }
  ::close(dir);  // releases the lock
}
