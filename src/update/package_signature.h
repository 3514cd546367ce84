// Checks a signature of the update signing key over a text (the signed manifest of an update).
#pragma once

#include <string>

// True when signatureBase64 is a valid signature (SHA-256) of text by the PEM public key. On false,
// why says what failed.
bool verifySignature(const std::string& text, const std::string& signatureBase64, const std::string& publicKeyPem,
                     std::string& why);
