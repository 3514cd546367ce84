// The update host's answers as the client reads them: framing by length, chunks or the end of the
// connection, every head bounded, and the answers it refuses. Each answer is also fed one byte at a
// time, as a slow host sends it: the outcome must not depend on how the bytes are cut.
#include <string>

#include <gtest/gtest.h>

#include "update/http_response_reader.h"

namespace {

using State = HttpResponseReader::State;

// The reader's end state after one answer, copied out so that the same answer fed whole and fed
// byte by byte can be compared field by field.
struct Outcome {
  State state;
  int status;
  qint64 length;
  std::string body;
  std::string failure;
};

// Feeds the answer in pieces of piece bytes, the last one cut to what is left (7 bytes in pieces
// of 3 go as 3, 3, 1). Feeding stops once feed returns a state after Body in the enum's order, so
// no byte is fed past that point. The loop has an empty body because the feeding happens in its
// condition.
Outcome read(const std::string& answer, bool closeAfter, qsizetype piece) {
  HttpResponseReader reader;
  QByteArray body;
  for (size_t at = 0; at < answer.size() && reader.feed(QByteArrayView(answer.data() + at, std::min<size_t>(piece, answer.size() - at)), body) <= State::Body;
       at += piece) {
  }
  // Only answers framed by the end of the connection, or cut short, are told of the close. The
  // outcome is then read from the reader's accessors, not from what closed returns.
  if (closeAfter) reader.closed();
  return {reader.state(), reader.status(), reader.contentLength(), body.toStdString(), reader.failure().toStdString()};
}

// Each case runs twice and must give the same state, status, body and failure start both ways.
// body holds whatever feed handed out before the end, so a failed answer can still show bytes,
// such as "abc" of the 10 announced.
TEST(HttpResponseReader, FramesAndRefusals) {
  const std::string json = "{\"version\":\"2.10.3\"}";
  const struct {
    const char* name;
    std::string answer;
    bool closeAfter;  // the connection ends after the bytes
    State state;
    int status;
    std::string body;
    const char* failure;  // the beginning of it
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + json, false, State::Done, 200, json, ""},
      {"length, bytes after the end ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokMORE", false, State::Done, 200, "ok", ""},
      {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", false, State::Done, 200, "ok", ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, State::Done, 200, "ok", ""},
      {"until the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + json, true, State::Done, 200, json, ""},
      {"chunks, extension, trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;piece=0\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-Trailer: 1\r\n\r\n", false,
       State::Done, 200, "hello, world!!!", ""},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, State::Done, 204, "", ""},
      {"error status read like any", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false, State::Done, 500, "", ""},
      {"cut inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, State::Failed, 200, "abc",
       "the connection closed after 3 of 10 bytes"},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, State::Failed, 0, "", "the connection closed inside the headers"},
      {"cut inside the chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true, State::Failed, 200, "hel",
       "the connection closed inside the chunked body"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(20000, 'X') + ": y\r\n", false, State::Failed, 0, "", "the headers pass 16384 bytes"},
      {"many short header lines", "HTTP/1.1 200 OK\r\n" + [] {
         // 4000 lines of 6 bytes make 24000 bytes of head. Each line is far below the bound, so
         // the 16384-byte bound must apply to the whole head.
         std::string lines;
         for (int i = 0; i < 4000; ++i) lines += "A: b\r\n";
         return lines;
       }(), false, State::Failed, 0, "", "the headers pass 16384 bytes"},
      {"endless interim answers", [] {
         // Each interim head is 25 bytes, and 2000 of them make 50000. The expected failure shows
         // that the 16384-byte bound counts the interim heads together rather than starting over
         // with each one.
         std::string heads;
         for (int i = 0; i < 2000; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
         return heads;
       }(), false, State::Failed, 0, "", "the headers pass 16384 bytes"},
      {"endless chunk-size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'x'), false, State::Failed,
       200, "", "a chunk-size line passes 1024 bytes"},
      {"endless trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(20000, 'T'), false, State::Failed, 200,
       "", "the headers pass 16384 bytes"},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, State::Failed, 200,
       "ab", "a chunk does not end where its size says"},
      {"chunk size too large", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", false, State::Failed, 200, "",
       "a chunk size that is too large"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, 200, "",
       "an unusable chunk-size line"},
      {"not HTTP", "<html>\r\n\r\n", false, State::Failed, 0, "", "the answer does not begin with an HTTP/1 status line"},
      {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, State::Failed, 0, "", "the answer does not begin with an HTTP/1 status line"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: b\r\n c\r\n\r\n", false, State::Failed, 0, "", "a folded header line"},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false, State::Failed, 0, "",
       "a header line that is not a field"},
      {"no colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, State::Failed, 0, "", "a header line that is not a field"},
      {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", false, State::Failed, 200, "",
       "the answer is encoded (gzip)"},
      {"identity coding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nok", false, State::Done, 200, "ok", ""},
      {"another transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, State::Failed, 200, "",
       "the transfer coding gzip, chunked is not supported"},
      {"length beside chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false, State::Failed, 200,
       "", "the answer names both a length and the chunked coding"},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, State::Failed, 200, "",
       "an unusable Content-Length: 3"},
      {"two lengths that agree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", false, State::Done, 200, "ok", ""},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false, State::Failed, 200, "", "an unusable Content-Length: +2"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, State::Failed, 200, "",
       "an unusable Content-Length"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, State::Failed, 0, "", "the host switches protocols"},
  };
  for (const auto& c : cases) {
    // A piece of 1 << 20 bytes (1048576) is larger than any answer here, the longest being the
    // 50000-byte run of interim heads, so the first pass feeds each answer in a single call.
    for (const qsizetype piece : {qsizetype(1 << 20), qsizetype(1)}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? ", byte by byte" : ""));
      const Outcome outcome = read(c.answer, c.closeAfter, piece);
      EXPECT_EQ(outcome.state, c.state) << outcome.failure;
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.body, c.body);
      // An empty expected failure matches any text. This lets the successful cases pass with
      // whatever failure text the reader keeps.
      EXPECT_EQ(outcome.failure.rfind(c.failure, 0), 0u) << outcome.failure;
    }
  }
}

// What a reader holds does not grow with the answer: a body arrives in the pieces it was fed in, and
// the reader keeps none of it.
TEST(HttpResponseReader, HandsTheBodyOnAsItComes) {
  HttpResponseReader reader;
  QByteArray body;
  // With neither a length nor the chunked coding, the head alone leaves the reader in Body with
  // contentLength -1, and the body is framed by the end of the connection.
  ASSERT_EQ(reader.feed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body), State::Body);
  EXPECT_TRUE(reader.headComplete());
  EXPECT_EQ(reader.contentLength(), -1);
  const QByteArray piece(64 * 1024, 'p');
  // 100 pieces of 65536 bytes, 6553600 in all. body is emptied before each feed and must then hold
  // exactly that piece, so each feed hands out only the bytes it was given.
  for (int i = 0; i < 100; ++i) {
    body.clear();
    ASSERT_EQ(reader.feed(piece, body), State::Body);
    ASSERT_EQ(body.size(), piece.size());
  }
  // bodyBytes still counts every byte handed out, 100 × 65536 = 6553600.
  EXPECT_EQ(reader.bodyBytes(), 100LL * piece.size());
  // The body runs to the end of the connection, so the close is what completes it and yields Done.
  EXPECT_EQ(reader.closed(), State::Done);
}

}  // namespace
