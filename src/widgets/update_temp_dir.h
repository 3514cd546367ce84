// The update client's private temporary directory. Each process makes its own (mode 0700, named
// "edge-client-update-XXXXXX" in the system's temporary directory) and holds a lock in it while it runs. A
// client that was killed leaves its directory, with whatever package it was downloading, behind:
// the next start finds such directories by their free lock and removes them. A temporary directory
// that another user could write to (or rename things in) is refused: no directory is made there, as
// dpkg later opens the package by its path.
#pragma once

#include <memory>

#include <QString>
#include <QTemporaryDir>

class UpdateTempDir {
 public:
  // Removes the directories ended processes left behind, then makes this process's own.
  UpdateTempDir();
  ~UpdateTempDir();
  UpdateTempDir(const UpdateTempDir&) = delete;
  UpdateTempDir& operator=(const UpdateTempDir&) = delete;

  // Empty when the directory could not be made.
  QString path() const { return m_path; }

  // Removes every directory of this kind that no running process holds; returns how many went.
  static int removeLeftovers();

 private:
  std::unique_ptr<QTemporaryDir> m_dir;
  QString m_path;
  int m_lock = -1;
};
