// The start-up of the primary instance: program directory, log, settings and the engine.
#pragma once

#include <sys/types.h>

#include <string>

#include <QString>

// False (with the reason in `why`) when `user` is root and the directory is not root's alone: the
// settings and the log written there as root could then be turned, by a planted link, against any
// file of the system.
bool programDirectoryIsSafe(const std::string& dir, uid_t user, std::string& why);

// Returns false (after telling the user why on standard error) when the engine cannot start.
bool startEngine(const QString& programDir);
