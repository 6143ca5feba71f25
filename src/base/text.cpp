#include "base/text.h"

namespace palaver {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::string_view prefix, char32_t v, int digits) {
  out.append(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Printable as a quoted string shows it: letters, marks, numbers, punctuation, symbols and
// the ASCII space. Without the full Unicode tables, unassigned code points count as printable;
// every control, format, separator, private-use and non-character code point does not.
bool isPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0xA0) return true;
  switch (r) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x8E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
  }
  auto in = [r](char32_t lo, char32_t hi) { return r >= lo && r <= hi; };
  if (in(0x600, 0x605) || in(0x890, 0x891) || in(0x2000, 0x200F) || in(0x2028, 0x202E) ||
      in(0x2060, 0x206F) || in(0xD800, 0xF8FF) || in(0xFDD0, 0xFDEF) || in(0xFFF9, 0xFFFB) ||
      in(0x13430, 0x1343F) || in(0x1BCA0, 0x1BCA3) || in(0x1D173, 0x1D17A) ||
      in(0xE0020, 0xE007F) || r >= 0xF0000) {
    return false;
  }
  return (r & 0xFFFE) != 0xFFFE;
}

bool isLineSafe(char32_t r) {
  return r >= 0x20 && !(r >= 0x7F && r <= 0x9F) && r != 0x2028 && r != 0x2029;
}

void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < 0x20 || r == 0x7F) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

}  // namespace

Rune decodeRune(std::string_view s) {
  constexpr Rune invalid{0xFFFD, 1, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
  return {r, size, true};
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.valid)
      out.append(s.substr(i, r.size));
    else
      appendRune(out, 0xFFFD);
    i += r.size;
  }
  return out;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    bool space = r.valid && isSpace(r.value);
    if (space && inField) fields.emplace_back(s.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += r.size;
  }
  if (inField) fields.emplace_back(s.substr(start));
  return fields;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0, end = 0;  // end: just past the last non-space character
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!(r.valid && isSpace(r.value))) {
      if (end == 0) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  return end == 0 ? std::string_view{} : s.substr(begin, end - begin);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (!r.valid) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrint(r.value)) {
      out.append(s.substr(i, r.size));
    } else {
      appendEscape(out, r.value);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s.substr(i));
    if (r.valid && !isLineSafe(r.value)) {
      appendEscape(out, r.value);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace palaver
