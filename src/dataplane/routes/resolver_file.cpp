#include "dataplane/routes/resolver_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/console_line.h"

CDNSFileManager m_dnsManager("/etc/resolv.conf");

// Keeps this unit (and with it the handling set up before main) in programs that link the data
// plane statically without naming anything here.
extern "C" void edge_resolver_restore_anchor() {}

namespace {

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readAll(const std::string& path, std::string& out, mode_t& mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  mode = st.st_mode & 07777;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

}  // namespace

CDNSFileManager::CDNSFileManager(const std::string& fileName) : fileName(fileName) {
  sigManager.Callback(this, &CDNSFileManager::KillReply);
}

CDNSFileManager::~CDNSFileManager() {
  CLinuxSignalManager::clearCallback(this);
  CloseFile();
  destoryBackup();
}

void CDNSFileManager::KillReply() {
  consoleLine(stdout, log4cpp::Priority::INFO, "Responding for Reply the request of killing process...\n");
  CloseFile();
  destoryBackup();
}

int CDNSFileManager::CloseFile() {
  if (fd > 0) ::close(fd);
  return fd;
}

bool CDNSFileManager::isFileExists(std::string path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool CDNSFileManager::makeBackup() {
  std::lock_guard lock(backupMutex_);
  const std::string backup = backupName();
  struct stat existing {};
  if (::lstat(backup.c_str(), &existing) == 0) return false;

  std::string content;
  mode_t mode = 0644;
  if (!readAll(fileName, content, mode)) return false;
  // Written beside the copy's place and renamed into it, so a copy is never seen half written.
  std::string temp = backup + ".XXXXXX";
  const int out = ::mkstemp(temp.data());
  if (out < 0) return false;
  const bool written = writeAll(out, content) && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
  // link() refuses to replace a copy that appeared meanwhile.
  if (!written || ::link(temp.c_str(), backup.c_str()) != 0) {
    ::close(out);
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(temp.c_str());
  // Taken once the copy has its final name and link count, so that any later change shows.
  struct stat made {};
  const bool statted = ::fstat(out, &made) == 0;
  ::close(out);
  if (!statted) return false;
  madeBackup_ = true;
  ownsRestore_ = true;
  backupIdentity_ = made;
  backupContent_ = content;
  return true;
}

// A copy found beside the resolver file that this run did not save: put back only a plain file that
// no one but its privileged owner can have written (the resolver file's own directory rules apply).
bool CDNSFileManager::trustworthyCopy() {
  struct stat st {};
  if (::lstat(backupName().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  const bool ownedBySystemOrUs = st.st_uid == 0 || st.st_uid == ::geteuid();
  return ownedBySystemOrUs && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void CDNSFileManager::ownRestore() {
  std::lock_guard lock(backupMutex_);
  ownsRestore_ = true;
}

bool CDNSFileManager::ownsRestore() {
  std::lock_guard lock(backupMutex_);
  return ownsRestore_;
}

void CDNSFileManager::destoryBackup() {
  std::lock_guard lock(backupMutex_);
  if (!ownsRestore_ || !isFileExists(backupName())) return;
  if (!madeBackup_) {
    if (trustworthyCopy()) ::rename(backupName().c_str(), fileName.c_str());
    return;
  }
  // Only the very file this program saved: not one that replaced it (a new file may get the freed
  // inode number, but not the same change time), and never through a link.
  struct stat st {};
  const struct stat& saved = backupIdentity_;
  if (::lstat(backupName().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != saved.st_dev ||
      st.st_ino != saved.st_ino || st.st_ctim.tv_sec != saved.st_ctim.tv_sec ||
      st.st_ctim.tv_nsec != saved.st_ctim.tv_nsec) {
    return;
  }
  // Change times can be coarse on some file systems: the content must be the saved one, too.
  std::string content;
  mode_t mode = 0;
  if (!readAll(backupName(), content, mode) || content != backupContent_) return;
  // One rename replaces the resolver file with the copy and removes the copy's name.
  if (::rename(backupName().c_str(), fileName.c_str()) == 0) madeBackup_ = false;
}
