/*
 * Formats printf-style text and writes it to a stdio stream or to Qt's debug stream, then mirrors
 * it into the log without its surrounding line ends. The f variants format through vformat and
 * hand the result to the plain ones. logLine writes nothing while logger is null or when the text
 * is only line ends.
 */
#include "base/console_line.h"

#include <cstdarg>
#include <string>

#include <QtGlobal>
#include <log4cpp/Category.hh>

#include "base/log.h"

namespace {

// vsnprintf consumes a va_list, so the length is measured on a copy and the real pass uses args.
// For example, "%d" with 42 gives n = 2, a buffer of 3 for the terminating NUL, and a result
// resized to 2. A zero or negative n gives an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

void logLine(log4cpp::Priority::Value priority, std::string_view text) {
  const std::string_view shown = logTextOf(text);
  if (logger == nullptr || shown.empty()) return;
  // The view is not NUL-terminated, so "%.*s" bounds the output by its length.
  logger->log(priority, "%.*s", static_cast<int>(shown.size()), shown.data());
}

}  // namespace

// Only the ends are cut: "\r\nabc\ndef\n" gives "abc\ndef", and "\r\n" gives an empty view.
std::string_view logTextOf(std::string_view text) {
  const size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of("\r\n");
  return text.substr(first, last - first + 1);
}

std::string formatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

void consoleLine(std::FILE* stream, log4cpp::Priority::Value priority, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  logLine(priority, text);
}

void consoleLinef(std::FILE* stream, log4cpp::Priority::Value priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  consoleLine(stream, priority, text);
}

void debugStreamLine(log4cpp::Priority::Value priority, std::string_view text) {
  // The text goes in as an argument, so a '%' inside it is printed and not read as a format.
  qDebug("%.*s", static_cast<int>(text.size()), text.data());
  logLine(priority, text);
}

void debugStreamLinef(log4cpp::Priority::Value priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  debugStreamLine(priority, text);
}
