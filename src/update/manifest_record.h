// The newest issue time of a signed update manifest the client has taken, remembered across runs
// where only root can reach it: the file "newest-update-manifest" in /var/lib/edge-client, a folder
// opened as private_folder says (made 0700 when missing, only once a manifest is taken). The file
// holds the time in decimal seconds since the epoch and a line feed; it is replaced whole (a new
// file written, flushed to disk and renamed over it) under a lock on the folder, so that a reader
// never sees half of it and two clients never move it back. Tests name another folder with
// setFolderPath.
#pragma once

#include <QString>
#include <QtGlobal>

class ManifestRecord {
 public:
  static constexpr const char* kFixedFolder = "/var/lib/edge-client";
  static constexpr const char* kFileName = "newest-update-manifest";
  // The folder this process uses: the fixed folder unless a test named another.
  static QString folderPath();
  // For tests only: the folder the record is kept in.
  static void setFolderPath(const QString& path);

  // The newest time taken, by this process or one before it (seconds since the epoch); 0 when none.
  qint64 newest();
  // Remembers a taken manifest's time when it is newer than the newest. Where the record cannot be
  // kept (logged once), this process still remembers it.
  void take(qint64 issued);

 private:
  // The time in the record file of the folder `dir`; 0 when there is none.
  qint64 readFile(int dir);
  void logFailureOnce(const QString& why);

  qint64 m_newest = 0;
  bool m_failureLogged = false;
};
