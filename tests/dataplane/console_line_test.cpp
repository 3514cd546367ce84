// The lines shown on the console reach the log as well: the console keeps their exact bytes, the
// log gets them without line ends, at the caller's level.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>

#include "base/console_line.h"
#include "base/log.h"

namespace {

// The log's lines with their levels while it lives.
class LevelCapture : public log4cpp::AppenderSkeleton {
 public:
  // Hooks itself onto the global logger for exactly its own lifetime, so each capture sees only
  // the lines logged while it exists and starts empty.
  LevelCapture() : AppenderSkeleton("console-line-capture") { logger->addAppender(*this); }
  ~LevelCapture() override { logger->removeAppender(this); }
  std::vector<std::pair<int, std::string>> lines;
  void close() override {}
  // No layout is used: _append stores the event's raw message, so the expected strings carry no
  // level or time prefix.
  bool requiresLayout() const override { return false; }
  void setLayout(log4cpp::Layout*) override {}

 protected:
  void _append(const log4cpp::LoggingEvent& event) override { lines.emplace_back(event.priority, event.message); }
};

// Rewinds first because the write left the position at the end, then reads every byte back so line
// ends count in the comparison.
std::string written(std::FILE* stream) {
  std::rewind(stream);
  std::string out;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) out += static_cast<char>(c);
  return out;
}

TEST(ConsoleLine, TheConsoleGetsTheExactTextAndTheLogTheLine) {
  const struct {
    const char* text;
    const char* logged;  // null: no log line
  } cases[] = {
      {"Error reading PKCS#12 file\n", "Error reading PKCS#12 file"},
      {"\n\n################ WORKER RUNNING authType == 3\n", "################ WORKER RUNNING authType == 3"},
      {"socket create fail\r", "socket create fail"},
      {"Error and/or invalid IP address", "Error and/or invalid IP address"},
      {"a\nb\n", "a\nb"},
      {"\n", nullptr},
      {"", nullptr},
  };
  // Each case gets its own temporary file and capture; for example "a\nb\n" must log "a\nb",
  // trimming only the final line end, while text that is empty or only a line end logs nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    LevelCapture log;
    consoleLine(stream, log4cpp::Priority::WARN, c.text);
    EXPECT_EQ(written(stream), c.text);
    std::fclose(stream);
    if (c.logged == nullptr) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].first, log4cpp::Priority::WARN);
      EXPECT_EQ(log.lines[0].second, c.logged);
    }
  }
}

TEST(ConsoleLine, FormattedLinesAndLinesBeforeTheLogIsSetUp) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  {
    LevelCapture log;
    consoleLinef(stream, log4cpp::Priority::ERROR, "curl_wasy_perform error = %s", "Couldn't connect to server");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, log4cpp::Priority::ERROR);
    EXPECT_EQ(log.lines[0].second, "curl_wasy_perform error = Couldn't connect to server");
  }
  // With the global logger null, as before the log is set up, the console line must still be
  // written; the logger is restored so later tests log again.
  log4cpp::Category* kept = logger;
  logger = nullptr;
  consoleLine(stream, log4cpp::Priority::ERROR, "ERROR: failed to connect\n");
  logger = kept;
  // The formatted text had no line end, so the two writes join on the console.
  EXPECT_EQ(written(stream), "curl_wasy_perform error = Couldn't connect to serverERROR: failed to connect\n");
  std::fclose(stream);
}

}  // namespace
