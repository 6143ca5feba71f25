#include "runner/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace palaver::runner {

namespace {

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error copyBytes(int from, int to, const std::string& fromF, const std::string& toF) {
  // In the kernel when both files allow it (no trip through user space for a big transcript).
  // It can stop early or refuse some files (another file system, /proc), and it advances both
  // offsets by what it did copy, so plain reads take over from wherever it stopped; their
  // zero-length read is what ends the copy, and their errors name the file at fault.
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", fromF, errno);
    if (n == 0) return {};
    if (Error e = writeAll(to, {buffer, static_cast<std::size_t>(n)}, toF)) return e;
  }
}

Error copyFile(const std::string& toF, const std::string& fromF) {
  int from = ::open(fromF.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return systemError("open", fromF, errno);
  int to = ::open(toF.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (to < 0) {
    int err = errno;
    ::close(from);
    return systemError("open", toF, err);
  }
  Error e = copyBytes(from, to, fromF, toF);
  ::close(to);
  ::close(from);
  return e;
}

Error _appendFile(const std::string& toF, std::string_view msg) {
  int fd = ::open(toF.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", toF, errno);
  Error e = writeAll(fd, msg, toF);
  ::close(fd);
  return e;
}

Error appendFile(const std::string& toF, std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 2);
  line += '\n';
  line += msg;
  line += '\n';
  return _appendFile(toF, line);
}

}  // namespace palaver::runner
