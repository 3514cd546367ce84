// Follows the records of an established TLS 1.3 stream as its bytes are handed to the session, to
// see the peer renew its keys. Every record is encrypted and looks alike, but a KeyUpdate is the
// one record of 22 bytes: its one-byte body and handshake header, the inner content type and the
// 16-byte tag. The tunnel's own records are never that short (16 bytes of header alone), and alerts
// are shorter.
#pragma once

#include <cstddef>
#include <cstdint>

class TlsKeyUpdateScan {
 public:
  static constexpr size_t kKeyUpdateRecord = 22;

  // The next bytes of the stream, from a record's start on.
  void feed(const unsigned char* d, size_t n) {
    while (n > 0) {
      if (left_ > 0) {
        const size_t take = left_ < n ? left_ : n;
        left_ -= take;
        d += take;
        n -= take;
        continue;
      }
      header_[have_++] = *d++;
      --n;
      if (have_ < sizeof header_) continue;
      have_ = 0;
      left_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
      if (header_[0] == kApplicationData && left_ == kKeyUpdateRecord) ++keyUpdates_;
    }
  }
  // Key updates seen so far.
  uint64_t keyUpdates() const { return keyUpdates_; }

 private:
  static constexpr unsigned char kApplicationData = 23;
  unsigned char header_[5] = {};
  size_t have_ = 0;
  size_t left_ = 0;
  uint64_t keyUpdates_ = 0;
};
