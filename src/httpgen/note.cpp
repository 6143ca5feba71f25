#include "httpgen/note.h"

#include <charconv>

namespace palaver::httpgen {

namespace {

constexpr std::string_view kContext = "\ncontext-tokens: ";
constexpr std::string_view kSlotFile = "\nslot-file: ";

// The value of the line that begins with `key`, or nothing.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view key) {
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(at + key.size());
  return value.substr(0, value.find('\n'));
}

}  // namespace

Note parseNote(std::string_view text) {
  Note note;
  if (auto file = valueOf(text, kSlotFile)) note.slotFile = *file;
  std::optional<std::string_view> found = valueOf(text, kContext);
  if (!found) return note;
  std::string_view value = *found;
  if (value == "none") {
    note.noCounting = true;
    return note;
  }
  std::int64_t tokens = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), tokens);
  if (ec == std::errc() && end == value.data() + value.size() && tokens > 0) {
    note.contextTokens = tokens;
  }
  return note;
}

std::string noteText(const std::string& server, const Note& note) {
  std::string text = "palaver-http-generator: the prompt cache of this chat is kept by " + server;
  if (!note.slotFile.empty()) text += std::string(kSlotFile) + note.slotFile;
  if (note.noCounting) {
    text += std::string(kContext) + "none";
  } else if (note.contextTokens) {
    text += std::string(kContext) + std::to_string(*note.contextTokens);
  }
  return text + "\n";
}

}  // namespace palaver::httpgen
