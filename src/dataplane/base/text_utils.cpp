/*
 * Each regex is compiled once, on its first call. The splitter and the Knuth-Morris-Pratt search
 * work on raw C-string bytes.
 */
#include "dataplane/base/text_utils.h"

#include <cstring>
#include <regex>

bool isIpv4(const std::string& target) {
  static const std::regex re(
      R"(^([1-9]|[1-9]\d|1\d{2}|2[0-1]\d|22[0-3])((\.(\d|[1-9]\d|1\d{2}|2[0-4]\d|25[0-5])){3})$)");
  return std::regex_match(target, re);
}

bool isInteger(const std::string& target) {
  static const std::regex re("^[0-9]+$");
  return std::regex_match(target, re);
}

int strSplit(const std::string& str, std::vector<std::string>& v, const char* p) {
  v.clear();
  const char* s = str.c_str();  // stops at the first zero byte, as a C string does
  const size_t n = std::strlen(s);
  size_t i = 0;
  while (i < n) {
    // Skips a run of separators, then takes the run of other characters: "a,,b," split on ","
    // gives "a" and "b".
    i += std::strspn(s + i, p);
    if (i >= n) break;
    size_t len = std::strcspn(s + i, p);
    v.emplace_back(s + i, len);
    i += len;
  }
  return static_cast<int>(v.size());
}

void kmp_next(const char* T, unsigned t_len, int* next) {
  // next[j] is the pattern position to retry after a mismatch at 1-based position j; 0 means
  // advance in the text.
  next[1] = 0;
  unsigned i = 1;
  int j = 0;
  while (i < t_len) {
    if (j == 0 || T[i - 1] == T[j - 1]) {
      ++i;
      ++j;
      next[i] = j;
    } else {
      j = next[j];
    }
  }
}

int kmp(const char* S, unsigned s_len, const char* T, unsigned t_len) {
  if (t_len == 0) return 0;
  std::vector<int> next(t_len + 1);
  kmp_next(T, t_len, next.data());
  unsigned i = 1;
  int j = 1;
  while (i <= s_len && j <= static_cast<int>(t_len)) {
    if (j == 0 || S[i - 1] == T[j - 1]) {
      ++i;
      ++j;
    } else {
      j = next[j];
    }
  }
  // i ends one past the match in 1-based terms: "cab" in "abcab" stops at i = 6, giving 6 - 3 - 1
  // = 2.
  if (j > static_cast<int>(t_len)) return static_cast<int>(i - t_len - 1);
  return -1;
}
