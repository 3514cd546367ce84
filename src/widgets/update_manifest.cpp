#include "widgets/update_manifest.h"

#include <QRegularExpression>

namespace {

bool matchesWhole(const QString& pattern, const QString& text) {
  const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
  return expression.match(text).hasMatch();
}

}  // namespace

QByteArray UpdateManifest::signedText() const {
  return "edge-client-update-manifest/1\npackage=" + package.toUtf8() + "\nversion=" + version.toUtf8() +
         "\nversionCode=" + QByteArray::number(versionCode) + "\nsha256=" + sha256 + "\n";
}

bool UpdateManifest::usable(bool digestRequired, QString& why) const {
  // Debian's own forms: a name of lower-case letters, digits and "+-." starting with a letter or
  // digit; a version starting with a digit.
  if (!matchesWhole(QStringLiteral("[a-z0-9][a-z0-9+.-]+"), package)) {
    why = QStringLiteral("the update names no usable package");
    return false;
  }
  if (!matchesWhole(QStringLiteral("[0-9][A-Za-z0-9.+~:-]*"), version)) {
    why = QStringLiteral("the update names no usable version");
    return false;
  }
  if (sha256.isEmpty() ? digestRequired : !matchesWhole(QStringLiteral("[0-9a-f]{64}"), QString::fromLatin1(sha256))) {
    why = QStringLiteral("the update names no usable digest");
    return false;
  }
  return true;
}
