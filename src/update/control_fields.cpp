/*
 * Parses one dpkg control paragraph, line by line, into a map of lower-cased field names to
 * values, rejecting any line that is not a plain field, and classifies a package's Status value.
 */
#include "update/control_fields.h"

#include <QList>

namespace control_fields {

bool parse(const QByteArray& text, bool foldedAllowed, QMap<QByteArray, QByteArray>& fields, QString& why) {
  fields.clear();
  QByteArray last;  // the field a continuation line belongs to
  bool ended = false;  // an empty line ended the paragraph
  for (const QByteArray& line : text.split('\n')) {
    if (line.isEmpty()) {
      // Blank lines before the first field are skipped. After any field, a blank line makes the
      // next non-empty line a rejected second paragraph.
      ended = !fields.isEmpty();
      continue;
    }
    if (ended) {
      why = QStringLiteral("a second paragraph");
      return false;
    }
    if (line.startsWith(' ') || line.startsWith('\t')) {
      if (!foldedAllowed || last.isEmpty()) {
        why = QStringLiteral("a continuation line: %1").arg(QString::fromUtf8(line.left(80)));
        return false;
      }
      fields[last] += '\n' + line.trimmed();
      continue;
    }
    const qsizetype colon = line.indexOf(':');
    // With no colon, colon is -1 and the whole line is taken. The colon <= 0 test below rejects
    // that line, as it does a line that begins with ':'.
    const QByteArray name = line.left(colon).toLower();
    if (colon <= 0 || name.contains(' ') || name.contains('\t')) {
      why = QStringLiteral("a line that is not a field: %1").arg(QString::fromUtf8(line.left(80)));
      return false;
    }
    if (fields.contains(name)) {
      why = QStringLiteral("the field %1 is named twice").arg(QString::fromUtf8(line.left(colon)));
      return false;
    }
    fields.insert(name, line.mid(colon + 1).trimmed());
    last = name;
  }
  return true;
}

bool leftInPart(const QByteArray& status) {
  // For example, "install ok unpacked" counts by its third word and "install reinstreq installed"
  // by its second. A value without exactly three words never counts.
  const QList<QByteArray> words = status.simplified().split(' ');
  if (words.size() != 3) return false;
  static const QList<QByteArray> partStates = {"half-installed", "unpacked", "half-configured", "triggers-awaited",
                                               "triggers-pending"};
  return words[1] == "reinstreq" || partStates.contains(words[2]);
}

}  // namespace control_fields
