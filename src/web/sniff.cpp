#include "web/sniff.h"

#include <array>
#include <cstdint>

namespace palaver::web {
namespace {

using namespace std::string_view_literals;

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that never occur in text.
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML tag name, matched without regard to case and ended by a blank or ">".
bool matchesHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

struct Masked {
  std::string_view mask, pattern, type;
  bool skipWS = false;
};

bool matchesMasked(std::string_view data, const Masked& m) {
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((data[i] & m.mask[i]) != m.pattern[i]) return false;
  }
  return true;
}

bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box = 0;
  for (int i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(data[i]);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// clang-format off
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                                  "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                                  "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};

// One signature a line.
const Masked kBeforeImages[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8"sv, true},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};

// After the mp4 box test.
const Masked kAfterMp4[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"sv},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"sv},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"sv},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"sv},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"sv},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"sv},
};
// clang-format on

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kBeforeImages) {
    if (matchesMasked(m.skipWS ? trimmed : data, m)) return m.type;
  }
  if (matchesMp4(data)) return "video/mp4";
  for (const Masked& m : kAfterMp4) {
    if (matchesMasked(data, m)) return m.type;
  }
  for (char c : trimmed) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace palaver::web
