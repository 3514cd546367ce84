// Installs a downloaded update package with dpkg, without holding up the event loop. Before dpkg runs,
// the package is read again on a thread of its own through a descriptor of the very file that was
// downloaded and must still be the bytes that were checked; its own control fields are read
// (dpkg-deb -f) and must be exactly the package, version and architecture that the update names,
// and the update's version code must be above the running one. dpkg-deb and dpkg read the package
// through that same descriptor (/proc/self/fd/N), never its path; dpkg itself is told to refuse a
// downgrade, and afterwards its database must show that version installed. A dpkg that failed or
// was cut and left the package in part is named as such. Every program runs with an argument list
// (no shell) under the install supervisor (GroupedProcess): a session of its own, a time bound,
// nothing it started left running, and its end by that bound only, whatever happens to this
// process. SIGINT and SIGTERM wait for a running installation within its bound before the program
// ends. How an installation ended is told to the caller; telling the user is the window's part.
#pragma once

#include <chrono>
#include <functional>

#include <QDeadlineTimer>
#include <QString>

namespace package_installation {

// How an installation ended.
enum class Outcome {
  Installed,   // dpkg's database shows the update's version installed
  NotStarted,  // no complete, checked download to install, or another installation still running
  Failed,      // refused before dpkg ran, or dpkg failed and left the package as it was
  LeftInPart,  // dpkg failed or was cut and left the package in part
  Uncontained,  // refused before dpkg ran: this system lets the installer have neither a PID namespace
                // nor a cgroup of its own, which nothing it starts could leave
};

// Where dpkg is; tests point it elsewhere.
QString& dpkgProgram();
// How long dpkg may take to install (300 s; tests shorten it).
std::chrono::milliseconds& installBound();

// Starts installing the package of the update client's last download when it arrived complete and
// checked. `done` is called once, with how it ended and the package the update names. One
// installation at a time: while one runs, another call ends at once with NotStarted.
void installDownloaded(std::function<void(Outcome outcome, const QString& package)> done);
bool installing();
// Whether the last installation that ended left the package in part.
bool lastLeftInPart();
// When a running installation has ended at the latest (every step to its bound); already passed when
// none runs.
QDeadlineTimer installationDeadline();

// Asks dpkg's database whether an earlier installation left the client's own package in part (a
// client that ended during one, dpkg cut at its bound). Returns at once; `done` is told the answer
// and the package it asked about.
void checkLeftInPart(std::function<void(bool leftInPart, const QString& package)> done);

// For the program's exit: waits (in a local event loop) until a running installation has ended,
// so that the program never quits under dpkg. Bounded by the installation's own bounds.
void waitBeforeQuit();

}  // namespace package_installation
