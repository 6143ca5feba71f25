#include "web/assets.h"

#include <array>
#include <string>

#include "web/pages.h"

namespace palaver::web {
namespace {

// Whether an If-None-Match header names `tag`: "*", or a list of tags, weak ones included (the
// comparison for If-None-Match is the weak one).
bool matchesTag(std::string_view header, std::string_view tag) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = trimBlanks(header.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Built by appending: g++ 12 at -O3 takes `"\"" + std::string(...)` for an overlapping copy.
std::string quotedTag(std::string_view digest) {
  std::string tag;
  tag.reserve(digest.size() + 2);
  tag.append(1, '"').append(digest).append(1, '"');
  return tag;
}

}  // namespace

const Asset* findAsset(std::string_view path) {
  static const std::array<Asset, 3> assets{{
      {"/style.css", "text/css; charset=utf-8", cssStyle, cssStyleDigest},
      {"/markdown-it.js", "text/javascript; charset=utf-8", jsMarkdown, jsMarkdownDigest},
      {"/purify.js", "text/javascript; charset=utf-8", jsPurify, jsPurifyDigest},
  }};
  for (const Asset& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

Error handleAsset(Response& w, const Request& r, const Asset& asset) {
  // The digest changes exactly when the asset does, so a browser revalidates it on each load
  // (no-cache) and gets an empty 304 as long as the service holds the same one.
  std::string tag = quotedTag(asset.digest.substr(0, 32));
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("X-Content-Type-Options", "nosniff");
  bool same = matchesTag(r.header("If-None-Match"), tag);
  w.setHeader("ETag", std::move(tag));
  if (same) {
    w.writeHeader(304);
    return {};
  }
  w.setHeader("Content-Type", std::string(asset.type));
  w.write(asset.bytes);
  return {};
}

}  // namespace palaver::web
