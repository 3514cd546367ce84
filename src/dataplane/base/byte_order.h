// Big-endian packing of integers into transport packets.
#pragma once

#include <cstdint>

// Most significant byte first: 0x12345678 becomes 12 34 56 78.
inline void uint32_to_bytes(uint32_t i, char* bytes) {
  bytes[0] = static_cast<char>(i >> 24);
  bytes[1] = static_cast<char>(i >> 16);
  bytes[2] = static_cast<char>(i >> 8);
  bytes[3] = static_cast<char>(i);
}

// Reading through unsigned char keeps bytes of 0x80 and above from sign-extending into the higher
// bits.
inline uint32_t bytes_to_uint32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline void uint16_to_bytes(uint16_t i, char* bytes) {
  bytes[0] = static_cast<char>(i >> 8);
  bytes[1] = static_cast<char>(i);
}

// Same unsigned reading as bytes_to_uint32: bytes 01 FF give 0x01FF.
inline uint16_t bytes_to_uint16(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
