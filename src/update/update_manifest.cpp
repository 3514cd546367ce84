/*
 * Builds the exact bytes a manifest's signature covers and checks a manifest's members in two
 * steps. usable checks their forms, and ours checks that the package, platform and architecture
 * are this client's own. Each check stops at the first member that fails, names it in why and
 * returns false.
 */
#include "update/update_manifest.h"

#include <QRegularExpression>

namespace {

// The anchored pattern has to match the whole text, so a text with a trailing line feed or extra
// characters fails. The expression is compiled again on every call.
bool matchesWhole(const QString& pattern, const QString& text) {
  const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
  return expression.match(text).hasMatch();
}

}  // namespace

QByteArray UpdateManifest::signedText() const {
  // The lines come in a fixed order, each ending in a line feed. versionCode and issued are
  // written in decimal, and sha256 is copied as stored. For example, versionCode 42 gives the line
  // "versionCode=42".
  return "edge-client-update-manifest/3\npackage=" + package.toUtf8() + "\nplatform=" + platform.toUtf8() +
         "\narchitecture=" + architecture.toUtf8() + "\nversion=" + version.toUtf8() +
         "\nversionCode=" + QByteArray::number(versionCode) + "\nsha256=" + sha256 + "\nissued=" +
         QByteArray::number(issued) + "\n";
}

bool UpdateManifest::usable(bool signedManifest, QString& why) const {
  // Debian's own forms: a name of lower-case letters, digits and "+-." starting with a letter or
  // digit; a version starting with a digit. Platform and architecture are plain words of that kind.
  if (!matchesWhole(QStringLiteral("[a-z0-9][a-z0-9+.-]+"), package)) {
    why = QStringLiteral("the update names no usable package");
    return false;
  }
  if (!matchesWhole(QStringLiteral("[a-z0-9][a-z0-9+._-]*"), platform)) {
    why = QStringLiteral("the update names no usable platform");
    return false;
  }
  if (!matchesWhole(QStringLiteral("[a-z0-9][a-z0-9-]*"), architecture)) {
    why = QStringLiteral("the update names no usable architecture");
    return false;
  }
  // The version may carry an epoch and tilde, so "1:2.0~rc1" passes, but it must begin with a
  // digit.
  if (!matchesWhole(QStringLiteral("[0-9][A-Za-z0-9.+~:-]*"), version)) {
    why = QStringLiteral("the update names no usable version");
    return false;
  }
  // An empty digest is refused only for a signed manifest. A non-empty digest must be exactly 64
  // lower-case hex digits whether signed or not, so an upper-case digest fails.
  if (sha256.isEmpty() ? signedManifest
                       : !matchesWhole(QStringLiteral("[0-9a-f]{64}"), QString::fromLatin1(sha256))) {
    why = QStringLiteral("the update names no usable digest");
    return false;
  }
  // A negative time is always refused, and zero (no time named) only when signed.
  if (issued < 0 || (signedManifest && issued == 0)) {
    why = QStringLiteral("the update names no usable time");
    return false;
  }
  return true;
}

bool UpdateManifest::ours(const QString& ownPackage, QString& why) const {
  // The comparisons are exact and case-sensitive.
  if (package != ownPackage) {
    why = QStringLiteral("the update names another package: %1 (this client is %2)").arg(package, ownPackage);
    return false;
  }
  if (platform != QLatin1String(kUpdatePlatform)) {
    why = QStringLiteral("the update is for another platform: %1 (this client runs on %2)").arg(platform, QLatin1String(kUpdatePlatform));
    return false;
  }
  if (architecture != QLatin1String(kUpdateArchitecture)) {
    why = QStringLiteral("the update is for another architecture: %1 (this client is %2)")
              .arg(architecture, QLatin1String(kUpdateArchitecture));
    return false;
  }
  return true;
}
