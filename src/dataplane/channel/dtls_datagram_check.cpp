/*
 * Walks a datagram record by record, checking each header's claimed length against the bytes left,
 * and refuses the whole datagram at the first record that overruns, is too short, or starts with
 * no known header. The first byte's fixed bits choose the unified or plaintext form.
 */
#include "dataplane/channel/dtls_datagram_check.h"

namespace dtls_check {

namespace {

size_t read16(const uint8_t* p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }

// The length of the record at `at` (header and body) if it lies within the datagram, else 0.
size_t plaintextRecord(const uint8_t* at, size_t left) {
  if (left < kPlaintextHeader) return 0;
  if (at[0] < kFirstContentType || at[0] > kLastContentType || at[1] != kDtlsMajorVersion) return 0;
  // The length field is the header's last two bytes, big-endian: a body length of 0x0100 needs 13
  // + 256 = 269 bytes left.
  const size_t length = kPlaintextHeader + read16(at + kPlaintextHeader - 2);
  return length <= left ? length : 0;
}

size_t unifiedRecord(const uint8_t* at, size_t left, size_t connectionIdLength) {
  const uint8_t flags = at[0];
  // Without a known connection id length, the header's size cannot be found.
  if ((flags & kUnifiedConnectionId) != 0 && connectionIdLength == 0) return 0;
  // For example, flags 0x2c (no id, 16-bit sequence, length present) give 1 + 2 = 3, then the
  // length field makes 5.
  size_t header = 1 + ((flags & kUnifiedConnectionId) != 0 ? connectionIdLength : 0) +
                  ((flags & kUnifiedLongSequence) != 0 ? 2 : 1);
  if ((flags & kUnifiedLengthPresent) == 0) {
    // Without a length the record takes the rest of the datagram.
    return header + kMinProtectedRecord <= left ? left : 0;
  }
  if (header + 2 > left) return 0;
  const size_t body = read16(at + header);
  header += 2;
  if (body < kMinProtectedRecord || header + body > left) return 0;
  return header + body;
}

}  // namespace

bool recordsFitDatagram(const uint8_t* datagram, size_t size, size_t connectionIdLength) {
  if (datagram == nullptr || size == 0) return false;
  size_t at = 0;
  // Every accepted record is at least 13 bytes long, so the loop always advances.
  while (at < size) {
    const size_t left = size - at;
    const size_t record = (datagram[at] & kUnifiedFixedMask) == kUnifiedFixedBits
                              ? unifiedRecord(datagram + at, left, connectionIdLength)
                              : plaintextRecord(datagram + at, left);
    if (record == 0) return false;
    at += record;
  }
  return true;
}

}  // namespace dtls_check
