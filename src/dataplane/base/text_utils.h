// Pattern checks, the string splitter and the byte-pattern search.
#pragma once

#include <string>
#include <vector>

// Four decimal numbers without leading zeros, the first 1 to 223, the others 0 to 255.
bool isIpv4(const std::string& target);
bool isInteger(const std::string& target);
// Tokens of `str` (up to its first zero byte) separated by any character of `p`; empty tokens
// never appear. Returns the token count.
int strSplit(const std::string& str, std::vector<std::string>& v, const char* p);
// Offset of the first occurrence of T[0..t_len) in S[0..s_len), or -1 (Knuth-Morris-Pratt).
int kmp(const char* S, unsigned s_len, const char* T, unsigned t_len);
// Failure table with 1-based positions; `next` holds t_len + 1 entries.
void kmp_next(const char* T, unsigned t_len, int* next);
