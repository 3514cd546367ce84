#include "app/program_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <QByteArray>

#include "access/error_log.h"
#include "app/single_application.h"
#include "control/mainmsg.h"
#include "dataplane/base/config.h"
#include "dataplane/routes/resolver_file.h"

bool programDirectoryIsSafe(const std::string& dir, uid_t user, std::string& why) {
  if (user != 0) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    why = "The program directory " + dir + " cannot be examined.";
    return false;
  }
  // Anyone who can write here can put a link where the settings or the log will be written.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "Refusing to run as root from " + dir +
          ": another user can write to this directory. Make it owned by root and writable by root only.";
    return false;
  }
  return true;
}

bool startEngine(const QString& programDir) {
  const QByteArray dir = programDir.toLocal8Bit();
  std::string why;
  if (!programDirectoryIsSafe(dir.toStdString(), ::geteuid(), why)) {
    // No log is opened in a directory that is not safe: the refusal goes to standard error.
    std::fprintf(stderr, "%s\n", why.c_str());
    return false;
  }
  if (config_path_init(dir.constData()) != 0) return false;
  initLog4cpp();
  if (loadConfig() != 0) resetConfig();
  setWindowMessageSink(&SingleApplication::emitMessage);
  mainmsgInit();
  // The error log's host description, gathered now, while nothing waits for it.
  ErrorLogNs::UploadErrorLog::Instance()->describeHostInBackground();
  // Only this process, the primary instance's engine, puts the resolver file back at its end.
  m_dnsManager.ownRestore();
  return true;
}
