// The window's side of installing an update: starts the installation (package_installation) and
// tells the user, with a tip, how an update that did not happen ended. Whether one runs, its
// deadline and the wait before quitting are package_installation's own.
#pragma once

#include <functional>

namespace update_installer {

// Installs the update client's last download (package_installation::installDownloaded). `done` is
// called once the installation ended, with true when the package is installed; on every failure
// (a download that was refused, cut or stalled included) a tip has told the user first.
void installDownloaded(std::function<void(bool installed)> done);

// At start: asks whether an earlier installation left the client's own package in part and if so
// shows the tip that names the repair. Returns at once; `done` (when given) is told the answer.
void checkLeftInPart(std::function<void(bool leftInPart)> done = {});

}  // namespace update_installer
