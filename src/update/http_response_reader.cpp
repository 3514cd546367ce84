/*
 * Parses a response incrementally as a phase machine. feed() loops over each buffer, and the
 * current phase takes either a line (takeLine) or body bytes (takeBody); the line handlers then
 * move the phase on. headLine collects fields until the blank line, headEnded chooses the framing,
 * and chunkSizeLine drives the chunk cycle. A partial line waits in m_line across calls. fail()
 * and finish() both park the phase at Ended, and feed then takes no more bytes.
 */
#include "update/http_response_reader.h"

#include <algorithm>
#include <cstring>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header name: one or more of the token characters, nothing else (no blank before the colon).
bool isToken(const QByteArray& name) {
  static const char* const extra = "!#$%&'*+-.^_`|~";
  if (name.isEmpty()) return false;
  for (const char c : name)
    if (!isDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && std::strchr(extra, c) == nullptr) return false;
  return true;
}

// "HTTP/1.x NNN" with an optional reason after a blank; 0 when the line is not a status line.
int statusOf(const QByteArray& line) {
  if (line.size() < 12 || !line.startsWith("HTTP/1.") || !isDigit(line[7]) || line[8] != ' ') return 0;
  if (!isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])) return 0;
  if (line.size() > 12 && line[12] != ' ') return 0;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// A length of digits only (at most 18 of them, so that it fits); -1 otherwise.
qint64 lengthOf(const QByteArray& value) {
  if (value.isEmpty() || value.size() > 18) return -1;
  qint64 length = 0;
  for (const char c : value) {
    if (!isDigit(c)) return -1;
    length = length * 10 + (c - '0');
  }
  return length;
}

}  // namespace

HttpResponseReader::State HttpResponseReader::feed(QByteArrayView data, QByteArray& body) {
  qsizetype pos = 0;
  // Each pass either consumes at least one byte or moves the phase on, so the loop advances until
  // data runs out or the answer ends.
  while (pos < data.size() && (m_state == State::Head || m_state == State::Body)) {
    QByteArray line;
    switch (m_phase) {
      case Phase::Head:
        if (takeLine(data, pos, kHeadBound, m_headBytes, line)) headLine(line);
        break;
      case Phase::LengthBody:
        takeBody(data, pos, m_left, body);
        // The body can end partway through a buffer. The bytes after it are left unread, because
        // Done stops the loop.
        if (m_left == 0) finish();
        break;
      case Phase::CloseBody:
        // Takes everything offered; only closed() ends such a body.
        takeBody(data, pos, data.size() - pos, body);
        break;
      case Phase::ChunkSize:
        if (takeLine(data, pos, kChunkLineBound, m_chunkLineBytes, line)) chunkSizeLine(line);
        break;
      case Phase::ChunkData:
        takeBody(data, pos, m_left, body);
        // The chunk's data must be followed by an empty line (its CRLF), which is read under the
        // chunk-line bound.
        if (m_left == 0) m_phase = Phase::ChunkDataEnd;
        break;
      case Phase::ChunkDataEnd:
        if (!takeLine(data, pos, kChunkLineBound, m_chunkLineBytes, line)) break;
        if (!line.isEmpty()) {
          fail(QStringLiteral("a chunk does not end where its size says"));
          break;
        }
        m_phase = Phase::ChunkSize;
        break;
      case Phase::Trailer:
        // Trailer fields carry nothing the update needs; only their end counts.
        if (takeLine(data, pos, kHeadBound, m_headBytes, line) && line.isEmpty()) finish();
        break;
      case Phase::Ended:
        return m_state;
    }
  }
  return m_state;
}

HttpResponseReader::State HttpResponseReader::closed() {
  if (m_state == State::Done || m_state == State::Failed) return m_state;
  // Only a close-delimited body ends normally at the connection's end. Every other open phase, the
  // trailer included, is a truncation.
  switch (m_phase) {
    case Phase::CloseBody:
      finish();
      break;
    case Phase::Head:
      fail(QStringLiteral("the connection closed inside the headers"));
      break;
    case Phase::LengthBody:
      fail(QStringLiteral("the connection closed after %1 of %2 bytes").arg(m_bodyBytes).arg(m_length));
      break;
    default:
      fail(QStringLiteral("the connection closed inside the chunked body, after %1 bytes").arg(m_bodyBytes));
      break;
  }
  return m_state;
}

bool HttpResponseReader::takeLine(QByteArrayView data, qsizetype& pos, qsizetype bound, qsizetype& counted,
                                  QByteArray& line) {
  // The bytes up to and including the line feed (or all that remain) are counted against bound
  // before any is stored. For example, with 16380 head bytes counted, a 10-byte line gives 16390 >
  // 16384 and fails.
  const void* found = std::memchr(data.data() + pos, '\n', static_cast<size_t>(data.size() - pos));
  const qsizetype end = found ? static_cast<const char*>(found) - data.data() + 1 : data.size();
  const qsizetype take = end - pos;
  if (counted + take > bound) {
    fail(m_phase == Phase::ChunkSize || m_phase == Phase::ChunkDataEnd
             ? QStringLiteral("a chunk-size line passes %1 bytes").arg(bound)
             : QStringLiteral("the headers pass %1 bytes").arg(bound));
    return false;
  }
  m_line.append(data.data() + pos, take);
  counted += take;
  pos = end;
  if (!found) return false;
  // Drops the '\n' and then a '\r' before it, so both CRLF and a bare LF end a line.
  m_line.chop(1);
  if (m_line.endsWith('\r')) m_line.chop(1);
  line.swap(m_line);
  m_line.clear();
  // Each chunk-size and chunk-end line has its own bound, so this count restarts per line. Head
  // and trailer bytes keep accumulating.
  if (m_phase == Phase::ChunkSize || m_phase == Phase::ChunkDataEnd) m_chunkLineBytes = 0;
  return true;
}

void HttpResponseReader::headLine(const QByteArray& line) {
  // The first line of each head is its status line; m_lineStatus stays 0 until that line has been
  // read.
  if (m_lineStatus == 0) {
    m_lineStatus = statusOf(line);
    if (m_lineStatus == 0) fail(QStringLiteral("the answer does not begin with an HTTP/1 status line"));
    return;
  }
  if (line.isEmpty()) return headEnded();
  if (line.startsWith(' ') || line.startsWith('\t')) return fail(QStringLiteral("a folded header line"));
  const qsizetype colon = line.indexOf(':');
  if (colon <= 0 || !isToken(line.left(colon))) return fail(QStringLiteral("a header line that is not a field"));
  m_fields.append({line.left(colon).toLower(), line.mid(colon + 1).trimmed()});
}

void HttpResponseReader::headEnded() {
  if (m_lineStatus < 200) {
    if (m_lineStatus == 101) return fail(QStringLiteral("the host switches protocols"));
    // An interim answer: the final one follows, within the same bound.
    m_lineStatus = 0;
    m_fields.clear();
    return;
  }
  m_status = m_lineStatus;
  m_headDone = true;
  QByteArray transfer;
  QByteArray encoding;
  QList<QByteArray> lengths;
  for (const auto& [name, value] : m_fields) {
    // Repeated fields are joined with commas. So "chunked" sent twice becomes "chunked,chunked"
    // and fails the exact comparison below.
    if (name == "transfer-encoding") transfer += (transfer.isEmpty() ? "" : ",") + value;
    else if (name == "content-encoding") encoding += (encoding.isEmpty() ? "" : ",") + value;
    else if (name == "content-length") lengths.append(value);
  }
  m_fields.clear();
  if (!encoding.isEmpty() && encoding.toLower() != "identity")
    return fail(QStringLiteral("the answer is encoded (%1)").arg(QString::fromLatin1(encoding.left(64))));
  const bool chunked = !transfer.isEmpty();
  if (chunked && transfer.toLower() != "chunked")
    return fail(QStringLiteral("the transfer coding %1 is not supported").arg(QString::fromLatin1(transfer.left(64))));
  if (chunked && !lengths.isEmpty()) return fail(QStringLiteral("the answer names both a length and the chunked coding"));
  // Several Content-Length fields pass only if they all agree: "5" and "5" keep 5, while "5" and
  // "6" fail.
  for (const QByteArray& value : lengths) {
    const qint64 length = lengthOf(value);
    if (length < 0 || (m_length >= 0 && length != m_length))
      return fail(QStringLiteral("an unusable Content-Length: %1").arg(QString::fromLatin1(value.left(64))));
    m_length = length;
  }
  m_state = State::Body;
  // These answers never have a body, whatever their head says.
  if (m_status == 204 || m_status == 304) return finish();
  if (chunked) {
    m_phase = Phase::ChunkSize;
  } else if (m_length >= 0) {
    m_left = m_length;
    m_phase = Phase::LengthBody;
    // A length of 0 ends the answer here, before any body byte arrives.
    if (m_left == 0) finish();
  } else {
    // With neither framing, the body runs to the connection's end, which closed() turns into Done.
    m_phase = Phase::CloseBody;
  }
}

void HttpResponseReader::chunkSizeLine(const QByteArray& line) {
  qint64 size = 0;
  qsizetype digits = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    // At most 15 hex digits are read, so the size stays below 16^15 and cannot overflow qint64; a
    // 16th digit fails.
    if (digits == 15) return fail(QStringLiteral("a chunk size that is too large"));
    size = size * 16 + hexValue(line[digits]);
    ++digits;
  }
  // Extensions (";name=value") may follow the size; nothing else may.
  const char next = digits < line.size() ? line[digits] : ';';
  if (digits == 0 || (next != ';' && next != ' ' && next != '\t')) return fail(QStringLiteral("an unusable chunk-size line"));
  if (size == 0) {
    // The last chunk (size 0) starts the trailer, whose lines are counted afresh against
    // kHeadBound.
    m_headBytes = 0;
    m_phase = Phase::Trailer;
    return;
  }
  m_left = size;
  m_phase = Phase::ChunkData;
}

void HttpResponseReader::takeBody(QByteArrayView data, qsizetype& pos, qint64 most, QByteArray& body) {
  // For example, m_left 100 with 40 bytes left in data takes all 40 and leaves m_left at 60 for
  // the next feed.
  const qsizetype take = static_cast<qsizetype>(std::min<qint64>(most, data.size() - pos));
  body.append(data.data() + pos, take);
  pos += take;
  m_bodyBytes += take;
  // CloseBody has no m_left to count down, but every phase adds to m_bodyBytes.
  if (m_phase == Phase::LengthBody || m_phase == Phase::ChunkData) m_left -= take;
}

void HttpResponseReader::fail(const QString& why) {
  // Ended stops feed at once, and closed() then returns this state unchanged.
  m_failure = why;
  m_state = State::Failed;
  m_phase = Phase::Ended;
}

void HttpResponseReader::finish() {
  m_state = State::Done;
  m_phase = Phase::Ended;
}
