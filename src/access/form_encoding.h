// Form values for application/x-www-form-urlencoded bodies.
#pragma once

#include <string>

// Percent-encodes every byte outside A-Z a-z 0-9 "-._~", so '&', '=', '+', '%' and '#' in a value
// reach the server unchanged.
std::string formEncode(const std::string& value);
