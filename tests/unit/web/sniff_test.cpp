#include "web/sniff.h"

#include <gtest/gtest.h>

namespace palaver::web {
namespace {

TEST(SniffTest, Signatures) {
  struct Case {
    std::string body, type;
  };
  const Case cases[] = {
      {"<html>\n<head>", "text/html; charset=utf-8"},
      {" \n\t<HTML>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<b>x</b>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // the tag must end
      {"<p", "text/plain; charset=utf-8"},       // nor is there a byte to end it
      {"{\"Messages\":\"\\u003cb\\u003e\"}\n", "text/plain; charset=utf-8"},
      {"Bot: Hello.\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", "text/plain; charset=utf-8"},  // exact signatures do not skip blanks
      {"%!PS-Adobe-3.0", "application/postscript"},
      {std::string("\xfe\xff\x00h", 4), "text/plain; charset=utf-16be"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("OggS\x00", 5), "application/ogg"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"wOFF....", "font/woff"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string("\x00"
                   "asm",
                   4),
       "application/wasm"},
      {std::string("a\x00"
                   "b",
                   3),
       "application/octet-stream"},
      {"a\x01", "application/octet-stream"},
      {"a\x1b[0m", "text/plain; charset=utf-8"},  // ESC is not binary
      {"line\r\nfeed\x0c", "text/plain; charset=utf-8"},
      {"\xff\xfe", "text/plain; charset=utf-8"},  // too short for the BOM signature
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.body), c.type) << c.body;
}

TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string body(512, 'a');
  EXPECT_EQ(sniffContentType(body + std::string(1, '\0')), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + std::string(1, '\0')),
            "application/octet-stream");
}

}  // namespace
}  // namespace palaver::web
