// Whether a certificate names a host: an IPv4 address against its IP entries, anything else
// against its DNS entries (wildcards allowed) or, lacking those, its common name.
#pragma once

#include <string>
#include <vector>

// der: the certificate in DER. True when it names at least one of the names.
bool certificateNamesAny(const unsigned char* der, int len, const std::vector<std::string>& names);
