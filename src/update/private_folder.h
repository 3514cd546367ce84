// A folder only root (the user the client runs as) can reach, opened without trusting its path: each
// level is opened without following links and must belong to root or this user and be writable by
// nobody else (unless its sticky bit keeps others from renaming what is not theirs). Missing levels
// are made 0700. The folder itself must be this user's and 0700: one the client did not make is
// taken as it is or refused, never changed. Shared by the package folder and the update record.
#pragma once

#include <QString>

namespace private_folder {

// The open folder (a descriptor, close-on-exec), or -1 with `refusal` saying why it cannot be used.
// Without `makeMissing`, a missing level is no refusal: -1 with `refusal` empty.
int open(const QString& path, QString& refusal, bool makeMissing = true);

}  // namespace private_folder
