#include "web/form.h"

#include <string>

#include "base/text.h"

namespace palaver::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error unescape(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return badInput("invalid URL escape " + quote(s.substr(i, 3)));
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return badInput("invalid URL escape " + quote(s.substr(i, 3)));
      *out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      *out += c == '+' ? ' ' : c;
    }
  }
  return {};
}

// The media type of a Content-Type value, in lower case, and whether the value is well formed:
// "type/subtype" (or a lone token), then parameters "name=token" or "name=\"quoted\"".
Error mediaType(std::string_view value, std::string* type) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string lowered;
  for (char c : trimBlanks(base))
    lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
  std::string_view t = lowered;
  std::size_t slash = t.find('/');
  if (!isToken(t.substr(0, slash))) return badInput("mime: no media type");
  if (slash != std::string_view::npos && !isToken(t.substr(slash + 1))) {
    return badInput("mime: expected token after slash");
  }
  *type = lowered;  // parameters that are not well formed still leave the type usable
  for (std::string_view rest = value.substr(base.size()); !rest.empty();) {
    rest.remove_prefix(1);  // the ";"
    std::size_t end = 0;
    bool quoted = false;
    for (; end < rest.size() && (quoted || rest[end] != ';'); ++end) {
      if (rest[end] == '\\' && quoted)
        ++end;
      else if (rest[end] == '"')
        quoted = !quoted;
    }
    std::string_view param = trimBlanks(rest.substr(0, end));
    rest.remove_prefix(std::min(end, rest.size()));
    if (param.empty() && rest.empty()) break;  // a trailing ";"
    std::size_t eq = param.find('=');
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1);
    bool quotedValue = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (eq == std::string_view::npos || !isToken(param.substr(0, eq)) ||
        (!quotedValue && !isToken(v))) {
      return badInput("mime: invalid media parameter");
    }
  }
  return {};
}

}  // namespace

Error parseQuery(std::string_view query, Form* form) {
  Error first;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (field.find(';') != std::string_view::npos) {
      if (!first) first = badInput("invalid semicolon separator in query");
      continue;
    }
    if (field.empty()) continue;
    std::size_t eq = field.find('=');
    std::string name, value;
    Error e = unescape(field.substr(0, eq), &name);
    if (!e && eq != std::string_view::npos) e = unescape(field.substr(eq + 1), &value);
    if (e) {
      if (!first) first = e;
      continue;
    }
    form->add(std::move(name), std::move(value));
  }
  return first;
}

Error parseForm(Request& r) {
  if (r.formParsed) return {};
  r.formParsed = true;
  Error err;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view declared = r.header("Content-Type");
    std::string type;
    err = mediaType(declared.empty() ? "application/octet-stream" : declared, &type);
    if (type == "application/x-www-form-urlencoded") {
      if (r.bodyTooLarge || r.body.size() > kMaxFormBody) {
        return {ErrorKind::TooLarge, "http: POST too large"};
      }
      Error e = parseQuery(r.body, &r.postForm);
      if (!err) err = e;
    }
  }
  Form query;
  Error e = parseQuery(r.rawQuery, &query);
  if (!err) err = e;
  return err;
}

}  // namespace palaver::web
