// Result codes of the REST requests.
#pragma once

inline constexpr unsigned int REST_SUCCESS = 0;
inline constexpr unsigned int REST_FAILED = 1;
inline constexpr unsigned int REST_TIMEOUT = 2;
inline constexpr unsigned int REST_MSG = 5;  // the selection only collected candidates (SMS login)
inline constexpr unsigned int REST_MTLS_ERROR = 6;
inline constexpr unsigned int REST_SECRET_CODE_ERROR = 7;
inline constexpr unsigned int REST_USERFAULT = 401;
inline constexpr unsigned int REST_VERCODE = 403;  // a second factor is required
