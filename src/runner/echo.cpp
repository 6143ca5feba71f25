#include "runner/echo.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace palaver::runner {
namespace {

constexpr std::size_t kFurthestEcho = 64;                  // start tokens are shorter than this
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kSpaceMark = "\xE2\x96\x81";    // U+2581, a space to some tokenizers

// The prompt as a program that processes escapes reads it: `\n` a line feed, and so on.
std::string withEscapesProcessed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '\'':
      case '"':
      case '?':
        out += c;
        break;
      case 'x':
        if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
          out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

bool holdsEcho(std::string_view out, std::string_view echo) {
  auto lessFeed = [](std::string_view s) {
    return s.ends_with('\n') ? s.substr(0, s.size() - 1) : s;
  };
  for (std::string_view at : {out.substr(std::min<std::size_t>(1, out.size())), out}) {
    if (at.starts_with(echo) || at.starts_with(lessFeed(echo))) return true;
  }
  return false;
}

}  // namespace

EchoLocator::EchoLocator(std::string_view prior, const std::vector<std::string>& unprinted)
    : prior_(prior) {
  bool endsInFeed = prior.ends_with('\n');
  // The file without the unprinted texts, made in one pass (each text's next place kept, so
  // that a text that never comes is looked for once), and only when it holds any: most chats
  // have none, and their working files may be megabytes.
  constexpr std::size_t none = std::string_view::npos;
  std::vector<std::size_t> next;  // each text's next place in the file, or none
  for (const std::string& text : unprinted) next.push_back(text.empty() ? none : prior.find(text));
  auto nextUnprinted = [&](std::size_t from, std::size_t* length) {
    std::size_t first = none;
    for (std::size_t i = 0; i < unprinted.size(); ++i) {
      if (next[i] != none && next[i] < from) next[i] = prior.find(unprinted[i], from);
      if (next[i] < first || (next[i] == first && unprinted[i].size() > *length))
        first = next[i], *length = unprinted[i].size();
    }
    return first;
  };
  std::size_t length = 0;
  std::size_t at = nextUnprinted(0, &length);
  bool anyBare = at != none;
  if (anyBare) {
    bare_.reserve(prior.size());
    std::size_t from = 0;
    while (at != none) {
      bare_.append(prior.substr(from, at - from));
      from = at + length;
      length = 0;
      at = nextUnprinted(from, &length);
    }
    bare_.append(prior.substr(from));
  }
  auto addAt = [&](std::size_t offset) {
    for (bool bare : {false, true}) {
      if (bare && !anyBare) continue;
      bool feed = bare ? std::string_view(bare_).ends_with('\n') : endsInFeed;
      for (bool lessFeed : {false, true}) {
        if (lessFeed && !feed) continue;
        for (bool lossy : {false, true})
          forms_.push_back({offset, lessFeed, lossy, bare, 0, offset});
      }
    }
  };
  addAt(1);
  addAt(0);
  for (std::size_t offset = 2; offset <= kFurthestEcho; ++offset) addAt(offset);
}

std::optional<std::size_t> EchoLocator::locate(std::string_view out, bool ended) {
  if (found_) return found_;
  while (next_ < forms_.size()) {
    Form& f = forms_[next_];
    Step step = advance(f, out);
    if (step == Step::Match) return found_ = f.o;
    if (step == Step::More && !ended) return std::nullopt;
    ++next_;  // it cannot match, or would need output that will never come
  }
  if (out.size() >= 1 + prior_.size()) {
    counted_ = true;
    return found_ = 1 + prior_.size();
  }
  return std::nullopt;
}

EchoLocator::Step EchoLocator::advance(Form& f, std::string_view out) const {
  std::string_view file = f.bare ? std::string_view(bare_) : prior_;
  std::string_view echo = f.lessFeed ? file.substr(0, file.size() - 1) : file;
  if (out.size() < f.o) return Step::More;
  if (f.lossy) return advanceLossy(f, echo, out);
  std::size_t n = std::min(out.size() - f.o, echo.size() - f.p);
  // Nothing to compare may come as views without data, which memcmp must not be given.
  if (n && std::memcmp(out.data() + f.o, echo.data() + f.p, n) != 0) return Step::Mismatch;
  f.p += n;
  f.o += n;
  return f.p == echo.size() ? Step::Match : Step::More;
}

// One character of the file at a time: valid ones as they are, each invalid byte as U+FFFD, a
// space right after one as itself or as U+2581.
EchoLocator::Step EchoLocator::advanceLossy(Form& f, std::string_view echo,
                                            std::string_view out) const {
  while (f.p < echo.size()) {
    std::string_view rest = out.substr(f.o);
    Rune r = decodeRune(echo.substr(f.p));
    std::string_view expected = r.valid ? echo.substr(f.p, r.size) : kReplacement;
    std::size_t took;
    if (r.valid && r.value == ' ' && f.afterInvalid) {
      if (rest.starts_with(' ')) {
        took = 1;
      } else if (rest.starts_with(kSpaceMark)) {
        took = kSpaceMark.size();
      } else {
        return kSpaceMark.starts_with(rest) ? Step::More : Step::Mismatch;
      }
    } else if (rest.size() < expected.size()) {
      return expected.starts_with(rest) ? Step::More : Step::Mismatch;
    } else if (rest.starts_with(expected)) {
      took = expected.size();
    } else {
      return Step::Mismatch;
    }
    f.afterInvalid = !r.valid;
    f.p += r.size;
    f.o += took;
  }
  return Step::Match;
}

std::string echoMismatchCause(std::string_view out, std::string_view prior) {
  std::string processed = withEscapesProcessed(prior);
  if (processed != prior && holdsEcho(out, processed)) {
    return "escape processing of the prompt (the program needs --no-escape)";
  }
  return "the program does not write its prompt file back as it stands (check its options)";
}

}  // namespace palaver::runner
