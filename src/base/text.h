#pragma once
// Text helpers shared by every folder: strict UTF-8 decoding, Unicode white space, and the
// double-quoted form with escapes that error and log lines show values in.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palaver {

struct Rune {
  char32_t value;  // U+FFFD when not valid
  std::size_t size;
  bool valid;
};

// The UTF-8 sequence at the start of `s` (which must not be empty). Overlong forms, surrogates
// and values above U+10FFFF are not valid; an invalid sequence counts as one byte.
Rune decodeRune(std::string_view s);

void appendRune(std::string& out, char32_t r);

// `s` with each byte that does not start a valid sequence as U+FFFD, as a JSON reader gives it.
std::string validUtf8(std::string_view s);

// Characters with the Unicode White_Space property.
bool isSpace(char32_t r);

// `s` cut at runs of white space, with no empty fields.
std::vector<std::string> splitFields(std::string_view s);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// `s` in double quotes: quote, backslash and non-printable characters escaped (\n, \x01,
// \u00a0, ...), bytes that are not UTF-8 as \xHH, printable characters as they are.
std::string quote(std::string_view s);

// `s` with control characters and line separators escaped, so that it stays on one line.
std::string escapeControls(std::string_view s);

}  // namespace palaver
