#pragma once
// JSON string writing with HTML-safe escaping: quote and backslash escaped, \n \r \t, other
// bytes below 0x20 as \u00XX, "<" ">" "&" U+2028 U+2029 as \u escapes, and each byte that
// does not start a valid UTF-8 sequence as \ufffd. Everything else is written as it is.

#include <string>
#include <string_view>

namespace palaver::web {

// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace palaver::web
