// "all_exception_error.json" in the program directory: the window appends exception records to it,
// the engine's exception report sends them and drops the sent ones. Each side holds
// exceptionFileMutex() while it reads or writes the file, never across the network send.
#pragma once

#include <mutex>
#include <string>

inline constexpr const char* exception_file_name = "/all_exception_error.json";

std::mutex& exceptionFileMutex();
// The file's path in the program directory (config_path).
std::string exceptionFilePath();
