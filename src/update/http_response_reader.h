// Reads one HTTP/1.1 response as its bytes arrive, with everything that is not the body bounded:
// the status line and header fields of all its heads together (interim 1xx heads included), each
// chunk-size line, the trailer. The body is delimited by Content-Length, by the chunked coding or by
// the end of the connection, and handed on as it comes, never held here. Knows nothing of sockets.
//
// Refused, as answers the update host never sends: folded or nameless header lines, a transfer
// coding other than "chunked", a Content-Length with anything but digits (or two that differ, or one
// beside chunked), and a content coding other than "identity" (none is asked for).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

class HttpResponseReader {
 public:
  // Every head of the answer together, and the trailer.
  static constexpr qsizetype kHeadBound = 16 * 1024;
  // One chunk-size line.
  static constexpr qsizetype kChunkLineBound = 1024;

  enum class State {
    Head,    // the head is still coming
    Body,    // the head is complete; the body is coming
    Done,    // the answer ended where its framing says
    Failed,  // see failure()
  };

  // Reads the next received bytes; body bytes among them are appended to `body`.
  State feed(QByteArrayView data, QByteArray& body);
  // The connection ended: complete when the body runs to the end of the connection, failed when the
  // answer had not ended yet.
  State closed();

  State state() const { return m_state; }
  bool headComplete() const { return m_headDone; }
  int status() const { return m_status; }
  // The announced length; -1 when the answer named none.
  qint64 contentLength() const { return m_length; }
  // Body bytes handed on so far.
  qint64 bodyBytes() const { return m_bodyBytes; }
  QString failure() const { return m_failure; }

 private:
  enum class Phase { Head, LengthBody, CloseBody, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Ended };

  // Takes bytes up to and including the next line feed into m_line; true once a whole line is there
  // (then without its line ending in `line`). False when more is needed or the bound was passed.
  bool takeLine(QByteArrayView data, qsizetype& pos, qsizetype bound, qsizetype& counted, QByteArray& line);
  void headLine(const QByteArray& line);
  void headEnded();
  void chunkSizeLine(const QByteArray& line);
  void takeBody(QByteArrayView data, qsizetype& pos, qint64 most, QByteArray& body);
  void fail(const QString& why);
  void finish();

  State m_state = State::Head;
  Phase m_phase = Phase::Head;
  QByteArray m_line;
  qsizetype m_headBytes = 0;   // of all heads (or of the trailer)
  qsizetype m_chunkLineBytes = 0;
  bool m_headDone = false;
  int m_status = 0;            // of the final head
  int m_lineStatus = 0;        // of the head being read
  QList<QPair<QByteArray, QByteArray>> m_fields;  // of the head being read
  qint64 m_length = -1;
  qint64 m_left = 0;           // of the length-delimited body or of the current chunk
  qint64 m_bodyBytes = 0;
  QString m_failure;
};
