// The library's DTLS 1.3 record layer (with our patches) on an established session: sequences of
// datagrams from anyone who can send to either end, between the peer's own records. No datagram that
// fails to authenticate may change the session: every record the peer sends intact is read, with its
// bytes, and at the input's end a record each way still goes through. An input after which a record
// sent intact is lost, or the session reads nothing at all, is a fault of the library and aborted
// on, as a crash (saved by libFuzzer).
//
// Input: chunks, each an operation byte, a 16-bit little-endian length and that many bytes. The
// operation byte's bit 7 names the end that receives (0 the client, 1 the access point); its low two
// bits what reaches it:
//   0 the bytes as one datagram;
//   1 the peer's next record (the bytes its data), its datagram then XORed with the same bytes;
//   2 the peer's next record, the bytes its data, intact: it must be read;
//   3 the peer's next record with the bytes after it in its datagram.
// A fresh pair of sessions (dtls_joined_sessions.h) for every input, so that one input's effect
// never leaks into the next.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dtls_joined_sessions.h"

namespace {

constexpr size_t kMaxRecord = 1200;  // a record's data, well inside the 1500-byte datagram

class Sessions : public dtls_pair::JoinedSessions {
 public:
  bool join() {
    std::string why;
    if (JoinedSessions::join(&why)) return true;
    std::fprintf(stderr, "dtls_records: the sessions could not be joined: %s\n", why.c_str());
    std::abort();
  }

  // The receiving end and the way that reaches it; the sending end and the way it writes to.
  WOLFSSL* receiver(bool accessPoint) { return accessPoint ? server_ : client_; }
  WOLFSSL* sender(bool accessPoint) { return accessPoint ? client_ : server_; }
  dtls_pair::Way& toReceiver(bool accessPoint) { return accessPoint ? up_ : down_; }

  bool ended = false;  // a library fault ended the session: the input ends

  // The sender's next record, its datagram taken off the way (no data: one byte); none once the
  // sender can no longer write.
  std::vector<char> record(bool accessPoint, const uint8_t* data, size_t n) {
    static const uint8_t kOne = 'r';
    if (n == 0) {
      data = &kOne;
      n = 1;
    }
    dtls_pair::Way& way = toReceiver(accessPoint);
    const size_t before = way.datagrams.size();
    if (wolfSSL_write(sender(accessPoint), data, static_cast<int>(n)) != static_cast<int>(n) ||
        way.datagrams.size() <= before) {
      libraryFault(!accessPoint, "the session can no longer write");
      ended = true;
      return {};
    }
    // Anything the peer wrote before it (an acknowledgement) stays on the way, as sent.
    std::vector<char> d = std::move(way.datagrams.back());
    way.datagrams.pop_back();
    return d;
  }

  // The receiver reads what reached it; returns the records of data read. Bounded: a session that
  // keeps returning an error without taking a datagram must not hold the input forever.
  std::vector<std::string> readAll(bool accessPoint) {
    std::vector<std::string> records;
    dtls_pair::Way& way = toReceiver(accessPoint);
    char buffer[2048];
    for (size_t tries = 2 * way.datagrams.size() + 4; tries > 0 && !way.datagrams.empty(); --tries) {
      const int n = wolfSSL_read(receiver(accessPoint), buffer, sizeof buffer);
      if (n > 0) records.emplace_back(buffer, static_cast<size_t>(n));
    }
    if (!way.datagrams.empty()) {
      libraryFault(accessPoint, "the session stopped taking datagrams");
      ended = true;
      way.datagrams.clear();
    }
    return records;
  }

  // A fault of the harness or the sessions' set-up: always aborted on.
  [[noreturn]] void fault(bool accessPoint, const char* what) {
    std::fprintf(stderr, "dtls_records: ");
    report(accessPoint, what);
    std::abort();
  }
  // A fault of the library on this input: a record lost or a session ended by what failed to
  // authenticate. Aborted on, as a crash.
  void libraryFault(bool accessPoint, const char* what) { fault(accessPoint, what); }
  void report(bool accessPoint, const char* what) {
    std::fprintf(stderr, "%s at the %s (last error %d)\n", what, accessPoint ? "access point" : "client",
                 wolfSSL_get_error(receiver(accessPoint), -1));
  }
};

void expectRead(Sessions& s, bool accessPoint, const std::string& expected) {
  const std::vector<std::string> read = s.readAll(accessPoint);
  if (s.ended || (read.size() == 1 && read[0] == expected)) return;
  s.libraryFault(accessPoint, "a record sent intact was not read as sent");
}

// The session carries: of up to kLastTries full records the peer sends, one is read. More than a
// record's largest claimed length (2^14 and its header) in all, so that a datagram which made the
// library wait for the rest of a record cannot account for it.
constexpr int kLastTries = 16;
static_assert(kLastTries * kMaxRecord > (1u << 14) + 256);
void expectCarries(Sessions& s, bool accessPoint) {
  const std::vector<uint8_t> last(kMaxRecord, 'e');
  for (int k = 0; k < kLastTries && !s.ended; ++k) {
    s.toReceiver(accessPoint).datagrams.push_back(s.record(accessPoint, last.data(), last.size()));
    if (!s.readAll(accessPoint).empty()) return;
  }
  if (!s.ended) s.libraryFault(accessPoint, "the session reads no record any more");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sessions s;
  s.join();
  size_t at = 0;
  while (at + 3 <= size && !s.ended) {
    const uint8_t op = data[at];
    size_t n = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t* bytes = data + at;
    at += n;
    const bool accessPoint = (op & 0x80) != 0;
    dtls_pair::Way& way = s.toReceiver(accessPoint);
    switch (op & 3) {
      case 0:
        way.datagrams.emplace_back(bytes, bytes + n);
        (void)s.readAll(accessPoint);
        break;
      case 1: {
        std::vector<char> d = s.record(accessPoint, bytes, std::min(n, kMaxRecord));
        for (size_t k = 0; k < n && k < d.size(); ++k) d[k] = static_cast<char>(d[k] ^ bytes[k]);
        way.datagrams.push_back(std::move(d));
        (void)s.readAll(accessPoint);
        break;
      }
      case 2: {
        const size_t length = std::min(n, kMaxRecord);
        way.datagrams.push_back(s.record(accessPoint, bytes, length));
        expectRead(s, accessPoint, length == 0 ? std::string("r") : std::string(bytes, bytes + length));
        break;
      }
      case 3: {
        std::vector<char> d = s.record(accessPoint, bytes, 0);
        d.insert(d.end(), bytes, bytes + std::min(n, size_t{1500}));
        way.datagrams.push_back(std::move(d));
        (void)s.readAll(accessPoint);
        break;
      }
    }
  }
  // Whatever came before, the session carries both ways.
  for (const bool accessPoint : {false, true}) {
    if (!s.ended) expectCarries(s, accessPoint);
  }
  return 0;
}
