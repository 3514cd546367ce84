// Datagrams that anyone who can reach a DTLS endpoint's port can send with its peer's address as
// source, and that once ended an established DTLS 1.3 session for good (or made it send a fatal
// alert): records whose claimed length runs past their datagram, and plaintext records of another
// version. Shared by the library's tests and the datagram check's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace spoofed {

using Datagram = std::vector<uint8_t>;

inline Datagram fromHex(const std::string& hex) {
  Datagram d;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) d.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return d;
}

// A unified header (fixed bits, 16-bit sequence, length present, epoch bits 3) with the given
// sequence number and claimed length, then 80 random bytes.
inline Datagram unifiedRecord(uint16_t sequence, uint16_t claimedLength, std::minstd_rand& random) {
  Datagram d = {0x2f, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                static_cast<uint8_t>(claimedLength >> 8), static_cast<uint8_t>(claimedLength)};
  for (int i = 0; i < 80; ++i) d.push_back(static_cast<uint8_t>(random()));
  return d;
}

// The claimed lengths of a crafted pair's first datagram: above 2^14 by a little (what killed a
// session), and around it.
inline const std::vector<uint16_t> kClaimedLengths = {0x4080, 0x4100, 0x4101, 0x42bf, 0x4000,
                                                      0x4001, 0x4800, 0x8000, 0xffff};

// Four datagrams seen in a random flood; pairs of them ended a session.
inline std::vector<Datagram> floodDatagrams() {
  return {fromHex("2fb97342bf2fbda235f45bd3c27cd9dc4b5c99328b9717d7ccc0afe73cf3ebe84fdaccd91b6e5eb16c666654253dd0"
                  "e93e1ed415b67e2cd61af5f4c7bef31fb5d31396386a29e1367875a78d0174b5063e970f6ad9269aa42b43fa"),
          fromHex("3fac2a432ca0d6e321b9fa303dd0d5f09d38a8129c3094e8a6cc961ba533196f0f12ea871e4a8c"),
          fromHex("28dd77c2119a9edb468cd11900a2c276de6e7242187f6899c52048d1cacd0e59379507d98b6ebf3eb31c003cc6bd8e"
                  "a4e987bfb21c2a8481cb4e617129bb6ee7a1d25a4cec0d86afe28ea6c637ac47"),
          fromHex("311fd23e89955d15ebfadc9c599d31408a5084baab6e5e17bbf5e38bf2fd6fd730bc49bb5c75a74e24d43b4bb272e6"
                  "2ca668edab741c3bed9e24bbc8dc3b67fe7bc406c35805ebdf1ad3a8d37040561fd18d996f7b7d35e1c2dc10a5c1"
                  "37278b3465f77f656b")};
}

// 15-byte plaintext datagrams of another version: they made an established client send a fatal
// alert.
inline std::vector<Datagram> wrongVersionDatagrams() {
  const std::string body = "00000a0a001000200002aabb";  // epoch, sequence number, length 2, two bytes
  return {fromHex("031800" + body), fromHex("000303" + body), fromHex("8e0000" + body), fromHex("030000" + body)};
}

// Every spoofed sequence with its name: the crafted pairs for each claimed length, the flood's
// datagrams in every ordered pair, and each wrong-version datagram.
struct Sequence {
  std::string name;
  std::vector<Datagram> datagrams;
};

inline std::vector<Sequence> allSequences() {
  std::vector<Sequence> all;
  std::minstd_rand random(0x2f0100);
  for (const uint16_t length : kClaimedLengths) {
    char name[48];
    std::snprintf(name, sizeof name, "crafted pair, claimed length 0x%04x", length);
    all.push_back({name, {unifiedRecord(0x0100, length, random), unifiedRecord(0x0101, 0x0050, random)}});
  }
  const std::vector<Datagram> flood = floodDatagrams();
  for (size_t i = 0; i < flood.size(); ++i) {
    for (size_t j = 0; j < flood.size(); ++j) {
      all.push_back({"flood datagrams " + std::to_string(i + 1) + "+" + std::to_string(j + 1), {flood[i], flood[j]}});
    }
  }
  const std::vector<Datagram> wrong = wrongVersionDatagrams();
  for (size_t i = 0; i < wrong.size(); ++i) all.push_back({"wrong version " + std::to_string(i + 1), {wrong[i]}});
  return all;
}

}  // namespace spoofed
