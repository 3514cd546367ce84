#pragma once

#include <string>

// MD5 (RFC 1321) of every byte of `plaintext`, as 32 lower-case hexadecimal characters.
std::string md5(std::string plaintext);
