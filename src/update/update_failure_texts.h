// What the user is told when an update did not happen: a failed update, a download that stalled, one
// that took too long, one the disk had no room for, a download address or a package that was refused
// (said as refusals: trying again cannot help), an installation this system could not contain, and an
// installation that left the package in part (with its repair). Plain strings in the user's language;
// the window shows them as tips.
#pragma once

#include <QString>
#include <QStringList>

namespace update_failure_texts {

QString failureText();
QString stalledText();
QString overdueText();
QString noSpaceText();
QString addressRefusedText();
QString wrongPackageText();
// The installation was refused: nothing could keep what the package's scripts start from outliving it.
QString uncontainedText();
// Lines: what happened, then the commands that repair it.
QStringList leftInPartText(const QString& package);

}  // namespace update_failure_texts
