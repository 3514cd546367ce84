// Installs a downloaded update package with dpkg, without holding up the event loop. Before dpkg runs,
// the package's own control fields are read (dpkg-deb -f) and must be exactly the package, version
// and architecture that the update names, and the update's version code must be above the running
// one; dpkg itself is told to refuse a downgrade, and afterwards its database must show that version
// installed. A dpkg that failed or was cut and left the package in part is named as such, with how to
// repair it. Every program runs with an argument list (no shell) under the install supervisor
// (GroupedProcess): a session of its own, a time bound, and nothing it started left running.
#pragma once

#include <chrono>
#include <functional>

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

namespace update_installer {

// Where dpkg is; tests point it elsewhere.
QString& dpkgProgram();
// How long dpkg may take to install (300 s; tests shorten it).
std::chrono::milliseconds& installBound();

// Starts installing the package of the update client's last download when it arrived complete and
// checked. `done` is called once the installation ended, with true when the package is installed;
// on every failure (a download that was refused, cut or stalled included) a tip has told the user
// first. One installation at a time: while one runs, another call ends at once with false.
void installDownloaded(std::function<void(bool installed)> done);
bool installing();
// Whether the last installation that ended left the package in part (its tip is then up).
bool lastLeftInPart();
// When a running installation has ended at the latest (every step to its bound); forever when none runs.
QDeadlineTimer installationDeadline();

// At start: asks dpkg's database whether an earlier installation left the client's own package in
// part (a client that ended during one, dpkg cut at its bound) and if so shows the tip that names the
// repair. Returns at once; `done` (when given) is told the answer.
void checkLeftInPart(std::function<void(bool leftInPart)> done = {});

// For the program's exit: waits (in a local event loop) until a running installation has ended,
// so that the program never quits under dpkg. Bounded by the installation's own bounds.
void waitBeforeQuit();

// The tips of a failed update, of a download that stalled, of one that took too long, and of an
// installation that left the package in part (lines).
QString failureText();
QString stalledText();
QString overdueText();
QStringList leftInPartText(const QString& package);

}  // namespace update_installer
