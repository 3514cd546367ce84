// Sending the stored exception records ("all_exception_error.json"). The window appends a record
// whenever an attempt fails, so the file's lock is held only to read the records and, once they are
// accepted, to drop them again: never while the records travel over the network.
#pragma once

#include <functional>
#include <string>

// Hands the file's text (up to a first NUL) to `send`, which returns true when the receiver accepted
// it. Afterwards the sent records leave the file and records appended meanwhile stay. No file: `send`
// is not called. Returns what `send` returned.
bool sendExceptionRecords(const std::function<bool(const std::string& records)>& send);
