// A datagram's records must lie within it. Anyone who can reach the channel's port can send a
// datagram with the peer's address as source; one whose record headers claim more bytes than the
// datagram holds (or that starts with no record header at all) is refused before the DTLS library
// sees it, as some library releases read such a record on into the next datagrams and end the
// session over it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dtls_check {

// DTLSPlaintext: type (1), version (2), epoch (2), sequence number (6), length (2).
inline constexpr size_t kPlaintextHeader = 13;
inline constexpr uint8_t kDtlsMajorVersion = 0xfe;
// The content types a DTLSPlaintext header may carry: change_cipher_spec (20) to ack (26).
inline constexpr uint8_t kFirstContentType = 20;
inline constexpr uint8_t kLastContentType = 26;
// DTLS 1.3 unified header: 001CSLEE (fixed bits, connection id, 16-bit sequence, length, epoch).
inline constexpr uint8_t kUnifiedFixedMask = 0xe0;
inline constexpr uint8_t kUnifiedFixedBits = 0x20;
inline constexpr uint8_t kUnifiedConnectionId = 0x10;
inline constexpr uint8_t kUnifiedLongSequence = 0x08;
inline constexpr uint8_t kUnifiedLengthPresent = 0x04;
// A protected record holds at least the 16 bytes its record number's mask is made from.
inline constexpr size_t kMinProtectedRecord = 16;
static_assert(kFirstContentType < kUnifiedFixedBits && kLastContentType < kUnifiedFixedBits,
              "a plaintext record's first byte never looks like a unified header");

// Whether every record of the datagram (size bytes) lies within it. connectionIdLength is the
// length of the connection id the session receives (0: none, and a header that claims one is
// refused).
bool recordsFitDatagram(const uint8_t* datagram, size_t size, size_t connectionIdLength = 0);

}  // namespace dtls_check
