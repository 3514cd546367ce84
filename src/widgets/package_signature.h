// Checks a downloaded update package against the digest and signature the update host announced.
#pragma once

#include <string>

// True when the file's SHA-256 equals sha256Hex (lower or upper case) and signatureBase64 is a
// valid signature of the file's contents (SHA-256) by the PEM public key. On false, why says which
// check failed.
bool verifyPackageFile(const std::string& path, const std::string& sha256Hex, const std::string& signatureBase64,
                       const std::string& publicKeyPem, std::string& why);
