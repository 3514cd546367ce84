// Restores the resolver file from its saved copy beside it ("<file>_old"), at exit and on SIGINT
// or SIGTERM, in the process that owns the restore: the running engine of the primary instance
// (which takes it at start-up), or a process that saved a copy itself. Every other process that
// links the manager (a second instance handing its message over, a tool, a test) leaves the
// resolver file and any copy beside it alone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <string>

#include "base/signal_manager.h"

class CDNSFileManager {
 public:
  explicit CDNSFileManager(const std::string& fileName);
  ~CDNSFileManager();
  CDNSFileManager(const CDNSFileManager&) = delete;
  CDNSFileManager& operator=(const CDNSFileManager&) = delete;

  // The signal callback: the notice on standard output, then the restore.
  void KillReply();
  int CloseFile();
  // Puts the saved copy back in place of the resolver file: the copy this program made, or a plain
  // file owned by root (or this user) that nobody else can write.
  void destoryBackup();
  bool isFileExists(std::string path);

  // Saves the resolver file's current content as "<file>_old", the copy destoryBackup puts back.
  // Refuses (false) when a copy is already there: it may hold the only original. A saved copy makes
  // this process the owner of the restore.
  bool makeBackup();

  // Makes this process the owner of the restore (the engine of the primary instance, at start-up).
  void ownRestore();
  bool ownsRestore();

  int fd = -1;
  std::string fileName;
  CLinuxSignalManager sigManager;

 private:
  std::string backupName() const { return fileName + "_old"; }
  bool trustworthyCopy();

  std::mutex backupMutex_;
  bool madeBackup_ = false;
  bool ownsRestore_ = false;
  struct stat backupIdentity_ {};  // the saved copy as it was made
  std::string backupContent_;
};

// The process's manager of "/etc/resolv.conf", built before main.
extern CDNSFileManager m_dnsManager;
