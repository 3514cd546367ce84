// What a test program written with checkrun looks like: suites of small test functions, and a
// main that returns 1 when any run had a failure (never the count: 256 failures would read as 0).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "checkrun/checkrun.h"
#include "run_suite.h"

namespace {

void sorting_keeps_every_element() {
  std::vector<int> values = {5, -1, 3, 3, 0};
  std::sort(values.begin(), values.end());
  // An assertion ends the test when it fails, so the checks below run only when all five values
  // are still there after sorting.
  TT_ASSERT_EQ(values.size(), 5u);
  TT_EXPECT_EQ(values.front(), -1);
  TT_EXPECT_EQ(values.back(), 5);
  TT_EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

void strings_compare_by_content() {
  std::string built = std::string("check") + "run";
  TT_EXPECT_EQ(built, "checkrun");
  // "check" plus "run" gives "checkrun", which sorts before "checks" because 'r' < 's' at the
  // sixth character.
  TT_EXPECT_LT(built, "checks");
  TT_EXPECT_STRNE(built.c_str(), nullptr);
}

void maps_count_words() {
  std::map<std::string, int> counts;
  // operator[] inserts a zero count for a new word, so "a" seen twice gives 2 and the map holds
  // two keys.
  for (const char* word : {"a", "b", "a"}) ++counts[word];
  TT_EXPECT_EQ(counts["a"], 2);
  TT_EXPECT_EQ(counts.size(), 2u);
  TT_EXPECT_TRUE(counts.find("b") != counts.end());
}

void doubles_tolerate_rounding() {
  // In doubles 0.1 + 0.2 comes out a little above 0.3, so the bound is 0.31.
  TT_EXPECT_LT(0.1 + 0.2, 0.31);
  TT_EXPECT_GE(1.0 / 3.0, 0.333);
}

void a_file_equals_itself() {
  std::string pattern = (std::filesystem::temp_directory_path() / "checkrun-example-XXXXXX").string();
  char* path = pattern.data();
  // mkstemp rewrites the XXXXXX in the buffer itself, which is why the pattern's own data is
  // passed.
  const int fd = ::mkstemp(path);
  TT_ASSERT_GE(fd, 0);
  FILE* file = ::fdopen(fd, "w");
  TT_ASSERT_TRUE(file != nullptr);
  // One CRLF line and one LF line; the file compared with itself must pass both the byte and the
  // text comparison.
  std::fputs("one\r\ntwo\n", file);
  std::fclose(file);
  TT_EXPECT_FILE_EQ(path, path);
  TT_EXPECT_TXTFILE_EQ(path, path);
  TT_EXPECT_TRUE(tt_file_exists(path));
  std::remove(path);
}

}  // namespace

int main() {
  int failures = run_suite("containers", {{"sorting_keeps_every_element", sorting_keeps_every_element},
                                          {"maps_count_words", maps_count_words}});
  // Both suites always run; their failure counts are summed.
  failures += run_suite("values", {{"strings_compare_by_content", strings_compare_by_content},
                                   {"doubles_tolerate_rounding", doubles_tolerate_rounding},
                                   {"a_file_equals_itself", a_file_equals_itself}});
  return failures > 0 ? 1 : 0;
}
