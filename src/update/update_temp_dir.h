// The folder the update package waits in for dpkg: a fixed folder only root (the user the client
// runs as) can reach, /var/cache/edge-client/update, never below TMPDIR. Each level of its path is
// opened without following links and must belong to root or this user and be writable by nobody
// else (unless its sticky bit keeps others from renaming what is not theirs); the levels it makes
// are made 0700, and the folder itself must be this user's and 0700. The client holds a lock on the
// folder while it runs; at start, whatever a killed client left in it goes. Everything in the folder
// is opened through the folder's descriptor, without following links. dpkg and dpkg-deb get the
// folder's "tmp" for their own temporary files. Tests (which run without the fixed folder's
// privileges or must not touch it) name another folder in EDGE_UPDATE_DIR, checked the same way.
#pragma once

#include <QString>

class UpdateTempDir {
 public:
  static constexpr const char* kFixedFolder = "/var/cache/edge-client/update";
  // The folder this process uses: EDGE_UPDATE_DIR when set, the fixed folder otherwise.
  static QString folderPath();

  // Opens (or makes) the folder, takes its lock and removes what an ended client left in it.
  UpdateTempDir();
  ~UpdateTempDir();
  UpdateTempDir(const UpdateTempDir&) = delete;
  UpdateTempDir& operator=(const UpdateTempDir&) = delete;

  // Empty when the folder cannot be used; refusal() then says why.
  QString path() const { return m_path; }
  QString refusal() const { return m_refusal; }
  // The temporary folder for dpkg and dpkg-deb, inside the folder.
  QString dpkgTempPath() const;

  // A new file of that name in the folder, opened for reading and writing without following links
  // (a file of that name goes first); -1 when it cannot be made.
  int createFile(const QString& name) const;
  // Removes the file of that name from the folder.
  void removeFile(const QString& name) const;
  // Whether the folder's entry of that name is the very file `fd` holds (a plain file, one link).
  bool holds(const QString& name, int fd) const;

 private:
  // Removes everything in the folder (a killed client's package, dpkg's temporary files); returns
  // how many entries went.
  int removeContents();

  int m_fd = -1;  // the folder, locked
  QString m_path;
  QString m_refusal;
};
