#include "web/form.h"

#include <gtest/gtest.h>

namespace palaver::web {
namespace {

TEST(FormTest, Decoding) {
  Form f;
  ASSERT_FALSE(
      parseQuery("Message=Hello+there&Prompt=a%0Ab%00c&Prompt=second&empty=&bare&&%41=x", &f));
  EXPECT_EQ(f.get("Message"), "Hello there");
  EXPECT_EQ(f.get("Prompt"), std::string_view("a\nb\0c", 5));  // the first value counts
  EXPECT_EQ(f.get("empty"), "");
  EXPECT_EQ(f.get("A"), "x");
  EXPECT_EQ(f.get("missing"), "");
}

TEST(FormTest, ErrorsKeepTheOtherFields) {
  struct Case {
    std::string query, error;
  };
  const Case cases[] = {
      {"a=1;b=2&c=3", "invalid semicolon separator in query"},
      {"a=%zz&c=3", "invalid URL escape \"%zz\""},
      {"a=%4&c=3", "invalid URL escape \"%4\""},
      {"c=3&a=%", "invalid URL escape \"%\""},
      {"%g1=x&c=3", "invalid URL escape \"%g1\""},
  };
  for (const auto& c : cases) {
    Form f;
    Error e = parseQuery(c.query, &f);
    ASSERT_TRUE(e) << c.query;
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(e.kind(), ErrorKind::BadInput);
    EXPECT_EQ(f.get("c"), "3") << c.query;
  }
}

Request post(std::string contentType, std::string body, std::string query = "") {
  Request r;
  r.method = "POST";
  r.path = "/login";
  r.rawQuery = std::move(query);
  if (!contentType.empty()) r.headers.emplace_back("content-type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TEST(FormTest, OnlyUrlEncodedBodiesAddValues) {
  struct Case {
    std::string type;
    bool parsed;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", true},
      {"text/plain;charset=UTF-8", false},
      {"multipart/form-data; boundary=x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Request r = post(c.type, "Name=abc", "Name=query");
    EXPECT_FALSE(parseForm(r)) << c.type;
    EXPECT_EQ(r.postForm.get("Name"), c.parsed ? "abc" : "") << c.type;  // the query never counts
  }
}

TEST(FormTest, FormErrors) {
  Request semicolonInQuery = post("application/x-www-form-urlencoded", "Name=abc", "a;b");
  EXPECT_EQ(parseForm(semicolonInQuery).text(), "invalid semicolon separator in query");

  Request badType = post("/plain", "Name=abc");
  EXPECT_EQ(parseForm(badType).kind(), ErrorKind::BadInput);

  Request badParameter = post("application/x-www-form-urlencoded; charset", "Name=abc");
  EXPECT_EQ(parseForm(badParameter).kind(), ErrorKind::BadInput);
  EXPECT_EQ(badParameter.postForm.get("Name"), "abc");

  Request tooLarge = post("application/x-www-form-urlencoded", "");
  tooLarge.bodyTooLarge = true;
  EXPECT_EQ(parseForm(tooLarge).kind(), ErrorKind::TooLarge);

  Request get = post("application/x-www-form-urlencoded", "Name=abc");
  get.method = "GET";
  EXPECT_FALSE(parseForm(get));
  EXPECT_EQ(get.postForm.get("Name"), "");  // a GET's body is not read
}

}  // namespace
}  // namespace palaver::web
