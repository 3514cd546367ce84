// An answer of the update host as the client reads it: the bytes cut into pieces (the first byte
// chooses their size), then the end of the connection.
#include <cstddef>
#include <cstdint>

#include "update/http_response_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  HttpResponseReader reader;
  QByteArray body;
  for (size_t at = 0; at < length; at += piece) reader.feed(QByteArrayView(text + at, static_cast<qsizetype>(std::min(piece, length - at))), body);
  const HttpResponseReader::State state = reader.closed();
  // The body is never more than what came, and what is handed on is what is counted.
  if (body.size() > static_cast<qsizetype>(length) || body.size() != reader.bodyBytes()) __builtin_trap();
  // A complete answer with a length brought exactly that length (but for the answers without a body).
  if (state == HttpResponseReader::State::Done && reader.contentLength() >= 0 && reader.status() != 204 &&
      reader.status() != 304 && reader.bodyBytes() != reader.contentLength())
    __builtin_trap();
  if (state != HttpResponseReader::State::Done && state != HttpResponseReader::State::Failed) __builtin_trap();
  if (state == HttpResponseReader::State::Failed && reader.failure().isEmpty()) __builtin_trap();
  return 0;
}
