// The program's standard output and error go to pipes of the supervisor's own, which it always
// reads, and it passes what comes on to its own standard output and error while someone reads
// those. Its client may end during an installation: the program's writes then still succeed (what
// they carry is dropped) instead of failing or killing the writer with SIGPIPE. A client that is
// there but does not read holds up nothing either: past kPendingBound bytes waiting for it, what
// comes is dropped.
#pragma once

#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

class OutputRelay {
 public:
  // What waits for a slow reader, per stream.
  static constexpr size_t kPendingBound = 64 * 1024;

  OutputRelay() = default;
  ~OutputRelay();
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // Makes the pipes; false, with why, when it cannot.
  bool open(std::string& why);
  // In a child before it execs: its standard output and error become the pipes' write ends, and
  // nothing else of the relay stays open in it.
  void intoChild();
  // In the supervisor once every child that writes has its ends: from here, a pipe's end of file
  // means that everything that could write to it has ended.
  void closeWriteEnds();

  // The descriptors to wait for, appended to `fds`; handle() takes the same entries back.
  void addPollFds(std::vector<pollfd>& fds) const;
  void handle(const pollfd* fds, size_t count);

  // After the program and all it started have ended: reads what is left and passes it on, for at
  // most `boundMs` (a reader that stays away costs no more than that).
  void finish(long long boundMs);
  // Bytes that no one took: written after the reader had gone, or past the pending bound.
  size_t dropped() const { return m_streams[0].dropped + m_streams[1].dropped; }

 private:
  struct Stream {
    int read = -1;   // the pipe's read end (non-blocking)
    int write = -1;  // its write end, for the children
    int to = -1;     // the supervisor's own standard output or error
    std::string pending;
    bool ended = false;      // end of file read
    bool readerGone = false;  // a write to `to` failed: nobody reads it any more
    size_t dropped = 0;
  };
  void readFrom(Stream& stream);
  void writeTo(Stream& stream);

  Stream m_streams[2];
};
