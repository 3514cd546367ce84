// Comparing two files byte for byte or as text, and telling whether a path exists.
#include <unistd.h>

#include <cstdio>

#include "checkrun/checkrun.h"
#include "checkrun/internal.h"

namespace {

using checkrun::detail::or_null;

constexpr int kEnd = -1;         // end of file, or a read error (see Reader::failed)
constexpr int kLineEnd = 0x100;  // LF or CR LF, in text comparison

// Buffered reading with one byte of look-ahead that survives a refill, so a CR LF pair that falls
// across two reads is still seen as one line ending.
class Reader {
 public:
  Reader(FILE* file, const char* path) : file_(file), path_(path) {}
  ~Reader() { std::fclose(file_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int get() { return pos_ < len_ || refill() ? buffer_[pos_++] : kEnd; }
  int peek() { return pos_ < len_ || refill() ? buffer_[pos_] : kEnd; }
  bool failed() const { return failed_; }
  const char* path() const { return path_; }

  // The next byte, or kLineEnd for LF and CR LF; a lone CR is an ordinary byte.
  int get_text() {
    const int c = get();
    if (c == '\n') return kLineEnd;
    if (c == '\r' && peek() == '\n') {
      get();
      return kLineEnd;
    }
    return c;
  }

 private:
  bool refill() {
    if (done_) return false;
    len_ = std::fread(buffer_, 1, sizeof buffer_, file_);
    pos_ = 0;
    if (len_ > 0) return true;
    // A directory opens but cannot be read: without this the comparison would never end.
    failed_ = std::ferror(file_) != 0;
    done_ = true;
    return false;
  }

  FILE* file_;
  const char* path_;
  unsigned char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

FILE* open_or_report(const char* path) {
  FILE* file = path ? std::fopen(path, "rb") : nullptr;
  if (!file) {
    std::fprintf(stdout, "cannot open file: %s\n", or_null(path));
    std::fflush(stdout);
  }
  return file;
}

bool read_failed(const Reader& a, const Reader& b) {
  const Reader* failed = a.failed() ? &a : b.failed() ? &b : nullptr;
  if (!failed) return false;
  std::fprintf(stdout, "cannot read file: %s\n", failed->path());
  std::fflush(stdout);
  return true;
}

bool compare(Reader& a, Reader& b, bool asText) {
  long long line = 1;
  long long column = 0;
  for (;;) {
    const int ca = asText ? a.get_text() : a.get();
    const int cb = asText ? b.get_text() : b.get();
    if (read_failed(a, b)) return false;
    if (ca == kEnd && cb == kEnd) return true;
    if (ca != cb) break;
    if (ca == kLineEnd || (!asText && ca == '\n')) {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  std::fprintf(stdout, "files \"%s\" and \"%s\" differ starting at line %lld, char %lld\n", a.path(), b.path(),
               line, column);
  std::fflush(stdout);
  return false;
}

}  // namespace

namespace checkrun::detail {

bool files_equal(const char* pathA, const char* pathB, bool asText) {
  FILE* fileA = open_or_report(pathA);
  if (!fileA) return false;
  Reader a(fileA, pathA);
  FILE* fileB = open_or_report(pathB);
  if (!fileB) return false;
  Reader b(fileB, pathB);
  return compare(a, b, asText);
}

}  // namespace checkrun::detail

extern "C" int tt_file_exists(const char* path) { return path && ::access(path, F_OK) == 0 ? 1 : 0; }
