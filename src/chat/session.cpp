#include "chat/session.h"

#include <cerrno>

#include "store/settings.h"

namespace palaver::chat {

Session sessionAt(std::string d) {
  return {d,
          d + "/prompt.txt",
          d + "/initial-prompt.txt",
          d + "/reverse-prompt.txt",
          d + "/input.txt",
          d + "/cache.bin",
          d + "/chat.d",
          d + "/turns.txt",
          d + "/new-turns.txt",
          d + "/new-prompt.txt",
          d + "/format.txt",
          d + "/" + store::kSettingsFile};
}

Error noChatIfMissing(Error e) {
  if (e && (e.code() == ENOENT || e.code() == ENOTDIR))
    return {ErrorKind::NoChat, e.text(), e.code()};
  return e;
}

}  // namespace palaver::chat
