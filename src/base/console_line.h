// The few lines the program shows on its console (standard output, standard error, Qt's debug
// stream) for someone watching it run. Each one is written to the log as well, so the log alone
// tells the whole story. Callers hand over text whose secrets are already masked.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <log4cpp/Priority.hh>

// Writes `text` to `stream` exactly as given and flushes it, then logs it at `priority` without its
// leading and trailing line ends (nothing is logged before the log is set up, or for a text of
// line ends only).
void consoleLine(std::FILE* stream, log4cpp::Priority::Value priority, std::string_view text);
void consoleLinef(std::FILE* stream, log4cpp::Priority::Value priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same for Qt's debug stream.
void debugStreamLine(log4cpp::Priority::Value priority, std::string_view text);
void debugStreamLinef(log4cpp::Priority::Value priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// `text` less its leading and trailing line feeds and carriage returns: how a console line reads
// in the log.
std::string_view logTextOf(std::string_view text);

// printf-style formatting into a string.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
