#pragma once
// The file operations on transcripts. Files are plain bytes: nothing is converted, locked or
// logged. Errors are the system's, returned as they come; every file opened is closed on every
// way out, and errors from closing are ignored.

#include <string>
#include <string_view>

#include "base/error.h"

namespace palaver::runner {

// Copies from the current offsets of `from` and `to` (open descriptors of the files `fromF` and
// `toF`, which errors name) to the end of `from`: in the kernel where both files allow it, else
// through a buffer.
Error copyBytes(int from, int to, const std::string& fromF, const std::string& toF);

// Makes `toF` a byte-for-byte copy of `fromF`: `toF` is opened read-write, created (0666 before
// the umask) or truncated. A missing `fromF` leaves `toF` untouched.
Error copyFile(const std::string& toF, const std::string& fromF);

// Adds `msg` at the end of `toF`, opened write-only in append mode and created (0600 before the
// umask) if missing.
Error _appendFile(const std::string& toF, std::string_view msg);

// Adds a line feed, `msg` and another line feed at the end of `toF`, in one call of _appendFile.
Error appendFile(const std::string& toF, std::string_view msg);

}  // namespace palaver::runner
