/*
 * Percent-encodes each byte except ASCII letters, digits and "-._~".
 */
#include "access/form_encoding.h"

#include <cctype>

std::string formEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, in uppercase hex: a space, 0x20, becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}
