// The fields of a Debian control paragraph as dpkg prints them ("dpkg-deb -f", "dpkg --status"),
// read strictly: every line a "Name: value" field or, where allowed, the continuation of one.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace control_fields {

// Reads `text` as one paragraph into `fields`, keyed by the field names in lower case (dpkg compares
// them without case). False, with the reason in `why`, for a line that is not a field, a field named
// twice, a second paragraph, or a continuation line (a leading blank) unless `foldedAllowed`; the
// lines of a folded value are joined to it with line feeds.
bool parse(const QByteArray& text, bool foldedAllowed, QMap<QByteArray, QByteArray>& fields, QString& why);

// Whether a package's "Status" field ("want flag state") says that dpkg left it in part: unpacked or
// configured only in part, or marked as needing a reinstallation.
bool leftInPart(const QByteArray& status);

}  // namespace control_fields
