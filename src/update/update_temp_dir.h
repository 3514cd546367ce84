// The folder the update package waits in for dpkg: a fixed folder only root (the user the client
// runs as) can reach, /var/cache/edge-client/update, never below TMPDIR and never one the
// environment names. It is opened as private_folder says (each level checked, the levels it makes
// 0700, the folder itself this user's and 0700, never changed when the client did not make it), and
// only when a package is downloaded. The client holds a lock on the folder from then on while it
// runs, and an installation's supervisor holds it too (lockDescriptor) until that installation has
// ended, however the client ended meanwhile: a client that finds the folder locked leaves it as it is
// (logged once) and gets no folder. What the client puts there, and all it ever removes there: the
// package files (names of the form isPackageName accepts) and "tmp", the temporary folder dpkg and
// dpkg-deb get; what a killed client left of these goes when the folder is next taken, and anything
// else stays. Everything in the folder is opened through the folder's descriptor, without following
// links. Tests name another folder with setFolderPath.
#pragma once

#include <QString>

class UpdateTempDir {
 public:
  static constexpr const char* kFixedFolder = "/var/cache/edge-client/update";
  // The folder this process uses: the fixed folder unless a test named another.
  static QString folderPath();
  // For tests only: the folder the next UpdateTempDir takes.
  static void setFolderPath(const QString& path);
  // Whether `name` is one the client gives a package file: plain characters ending in ".deb", nothing
  // a path or a shell would read.
  static bool isPackageName(const QString& name);

  // Opens (or makes) the folder, takes its lock and, only once it holds the lock, removes what an
  // ended client left in it.
  UpdateTempDir();
  ~UpdateTempDir();
  UpdateTempDir(const UpdateTempDir&) = delete;
  UpdateTempDir& operator=(const UpdateTempDir&) = delete;

  // Empty when the folder cannot be used; refusal() then says why.
  QString path() const { return m_path; }
  QString refusal() const { return m_refusal; }
  // The temporary folder for dpkg and dpkg-deb, inside the folder.
  QString dpkgTempPath() const;
  // The folder's descriptor that carries its lock (close-on-exec), -1 when the folder cannot be
  // used: whoever holds a copy of it holds the lock. Stays this object's.
  int lockDescriptor() const { return m_path.isEmpty() ? -1 : m_fd; }

  // A new file of that name (a package name) in the folder, opened for reading and writing without
  // following links (a file of that name goes first); -1 when it cannot be made.
  int createFile(const QString& name) const;
  // Removes the package file of that name from the folder.
  void removeFile(const QString& name) const;
  // Whether the folder's entry of that name is the very file `fd` holds (a plain file, one link).
  bool holds(const QString& name, int fd) const;

 private:
  // Removes what the client puts in the folder (package files, dpkg's temporary folder with all in
  // it); returns how many of these entries went.
  int removeOwnEntries();

  int m_fd = -1;  // the folder, locked
  QString m_path;
  QString m_refusal;
};
