// The datagram check in front of the DTLS library: a datagram passes only when each of its records
// lies within it.
#include <gtest/gtest.h>

#include <string>

#include "dataplane/channel/dtls_datagram_check.h"
#include "dtls_spoofed_datagrams.h"

namespace {

// A plaintext record of the given type, version and body length (the claimed length may differ).
spoofed::Datagram plaintext(uint8_t type, uint8_t major, size_t body, size_t claimed) {
  // Builds the 13-byte DTLS plaintext header: type, a two-byte version whose second byte is 0xfd,
  // eight bytes of epoch and sequence ending in 1, then the claimed length big-endian, so claimed
  // 101 gives 0x00 0x65.
  spoofed::Datagram d = {type, major, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, static_cast<uint8_t>(claimed >> 8),
                         static_cast<uint8_t>(claimed)};
  // The body is padded separately from the length field, so a test can make the header claim more
  // or less than what follows.
  d.resize(d.size() + body, 0xaa);
  return d;
}

// A unified-header record: flags, 1 or 2 sequence bytes, the length when flagged, then body bytes.
spoofed::Datagram unified(uint8_t flags, size_t body, size_t claimed) {
  // The flags byte and the first sequence byte always come first; the flag bits tested below
  // decide what else joins the header.
  spoofed::Datagram d = {flags, 0x01};
  // Flag 0x08 adds a second sequence byte: 0x2f gets two, 0x27 only one.
  if ((flags & 0x08) != 0) d.push_back(0x02);
  // Flag 0x04 adds a 16-bit length; 0x2b lacks it, so that record runs to the datagram's end.
  if ((flags & 0x04) != 0) {
    d.push_back(static_cast<uint8_t>(claimed >> 8));
    d.push_back(static_cast<uint8_t>(claimed));
  }
  // unified(0x2f, 80, 81) gives a 5-byte header plus 80 body bytes while claiming 81, one past the
  // end.
  d.resize(d.size() + body, 0x55);
  return d;
}

// The first record is taken by value, so the caller's copy is left untouched.
spoofed::Datagram join(spoofed::Datagram a, const spoofed::Datagram& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DtlsDatagramCheck, PassesOnlyDatagramsWhoseRecordsFit) {
  const struct {
    const char* name;
    spoofed::Datagram datagram;
    // The answer expected from the check for this datagram.
    bool fits;
  } cases[] = {
      {"handshake record that fits exactly", plaintext(22, 0xfe, 100, 100), true},
      {"ack record that fits exactly", plaintext(26, 0xfe, 16, 16), true},
      {"plaintext record claiming one byte more", plaintext(22, 0xfe, 100, 101), false},
      {"plaintext record with a byte left over", join(plaintext(22, 0xfe, 100, 100), {0x16}), false},
      {"plaintext header cut short", spoofed::Datagram(12, 0x16), false},
      {"plaintext record of another major version", plaintext(22, 0x03, 2, 2), false},
      {"unknown content type 3", plaintext(3, 0xfe, 2, 2), false},
      {"unknown content type 27", plaintext(27, 0xfe, 2, 2), false},
      {"two plaintext records", join(plaintext(22, 0xfe, 40, 40), plaintext(22, 0xfe, 30, 30)), true},
      {"unified, 16-bit sequence, length that fits", unified(0x2f, 80, 80), true},
      {"unified, 8-bit sequence, length that fits", unified(0x27, 40, 40), true},
      {"unified, length one byte too long", unified(0x2f, 80, 81), false},
      {"unified, length above 2^14", unified(0x2f, 80, 0x4080), false},
      {"unified, length too short for the record number's mask", unified(0x2f, 15, 15), false},
      {"unified without length: the rest of the datagram", unified(0x2b, 40, 0), true},
      {"unified without length, too short", unified(0x2b, 15, 0), false},
      {"unified header cut inside its length", spoofed::Datagram{0x2f, 0x01, 0x00, 0x00}, false},
      {"unified with a connection id the session has none of", unified(0x3f, 80, 80), false},
      {"0x20 bit without the unified header's fixed bits", unified(0x6f, 80, 80), false},
      {"record then one that runs past the end", join(unified(0x2f, 40, 40), unified(0x2f, 40, 41)), false},
      {"two unified records", join(unified(0x2f, 40, 40), unified(0x2f, 20, 20)), true},
      {"plaintext then unified without length", join(plaintext(26, 0xfe, 16, 16), unified(0x2b, 20, 0)), true},
      {"empty datagram", {}, false},
  };
  for (const auto& c : cases) {
    // The case name is streamed so a failure names the datagram that broke.
    EXPECT_EQ(dtls_check::recordsFitDatagram(c.datagram.data(), c.datagram.size()), c.fits) << c.name;
  }
}

TEST(DtlsDatagramCheck, ConnectionIdCountsInTheHeader) {
  // Header: flags 0x3f, four connection id bytes, sequence 0x0001, then length 0x0020, which the
  // 32 body bytes below fill exactly.
  spoofed::Datagram d = {0x3f, 0xc1, 0xc2, 0xc3, 0xc4, 0x00, 0x01, 0x00, 0x20};
  d.resize(d.size() + 0x20, 0x55);
  EXPECT_TRUE(dtls_check::recordsFitDatagram(d.data(), d.size(), 4));
  // With a five-byte id, 0x00 is taken as id and the length is read from 0x20 and the first body
  // byte, giving 0x2055, far past the end.
  EXPECT_FALSE(dtls_check::recordsFitDatagram(d.data(), d.size(), 5));
}

}  // namespace
