// Installs a downloaded update package with dpkg. The package path goes to dpkg as one argument of
// its own: no shell ever reads it.
#pragma once

#include <QString>

namespace update_installer {

// Where dpkg is; tests point it elsewhere.
QString& dpkgProgram();

// Runs `dpkg -i <package>` and waits for it, at most timeoutMs. Logs dpkg's output and exit status.
// True only when dpkg ran and ended with status 0.
bool install(const QString& package, int timeoutMs = 300000);

// Installs the package of the update client's last download when it arrived complete and checked.
// Otherwise, or when dpkg fails, tells the user with a tip. True only when the package is installed.
bool installDownloaded();

// The tip a failed update shows.
QString failureText();

}  // namespace update_installer
