// "all_exception_error.json" in the program directory: the window appends exception records to it,
// the engine's exception report reads, sends and deletes it. Both sides hold exceptionFileMutex()
// for the whole of their work on the file, so no record is lost between a read and the delete.
#pragma once

#include <mutex>
#include <string>

inline constexpr const char* exception_file_name = "/all_exception_error.json";

std::mutex& exceptionFileMutex();
// The file's path in the program directory (config_path).
std::string exceptionFilePath();
