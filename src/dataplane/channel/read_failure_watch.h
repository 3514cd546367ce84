// A DTLS session drops a datagram that fails and reads on; the library forgives the errors of one
// bad record at the next read. Any other error it keeps in the session and returns from every
// later read without reading: the session is broken, and a tunnel left "connected" on it would
// read nothing until the 30 s silence rule. The watch tells the reader when the same error has
// come back a few reads in a row with no record between.
#pragma once

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/error-ssl.h>

class ReadFailureWatch {
 public:
  // Reads in a row failing alike that show the error is the session's own (a few tens of
  // milliseconds: the reader waits 10 ms after each).
  static constexpr int kFailuresToBreak = 3;
  static_assert(kFailuresToBreak >= 2, "one failure alone is a dropped datagram");

  // Notes a failed read; true once its error has failed kFailuresToBreak reads in a row.
  bool failed(int err) {
    if (forgiven(err)) {
      last_ = 0;
      repeats_ = 0;
      return false;
    }
    repeats_ = err == last_ ? repeats_ + 1 : 1;
    last_ = err;
    return repeats_ >= kFailuresToBreak;
  }
  // A record was read: the session works.
  void recordRead() {
    last_ = 0;
    repeats_ = 0;
  }

 private:
  // The errors of one bad record, which the library itself clears at the next read.
  static bool forgiven(int err) { return err == VERIFY_MAC_ERROR || err == DECRYPT_ERROR || err == DTLS_SIZE_ERROR; }

  int last_ = 0;
  int repeats_ = 0;
};
