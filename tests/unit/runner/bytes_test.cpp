// The byte blocks that hold a run's output and the transcript read after it.
#include "runner/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/service.h"

namespace palaver::test {
namespace {

using runner::Bytes;

std::string pattern(std::size_t size, char seed) {
  std::string s(size, seed);
  for (std::size_t i = 0; i < size; i += 4096) s[i] = static_cast<char>(seed + i / 4096 % 7 + 1);
  return s;
}

// Fills `b` in small steps, as reads from a pipe do.
void fill(Bytes& b, const std::string& content) {
  while (b.view().size() < content.size()) {
    auto room = b.room(4096);
    std::size_t n = std::min({room.size(), content.size() - b.view().size(), std::size_t{300000}});
    std::memcpy(room.data(), content.data() + b.view().size(), n);
    b.grew(n);
  }
}

// Blocks grow from small ones to huge-page ones and are kept for later runs; none is ever
// handed to two holders, and growing keeps every byte.
TEST(RunnerBytes, BlocksGrowAndAreNeverShared) {
  const std::string big = pattern(9u << 20, 'a'), other = pattern(7u << 20, 'b'),
                    small = pattern(100, 'c');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes a, b, c;
    fill(a, big);
    b.reserve(6u << 20);
    fill(b, other);
    fill(c, small);
    EXPECT_TRUE(a.view() == big);
    EXPECT_TRUE(b.view() == other);
    EXPECT_TRUE(c.view() == small);
    Bytes moved = std::move(a);
    EXPECT_TRUE(moved.view() == big);
    EXPECT_TRUE(a.view().empty());
  }
}

TEST(RunnerBytes, ReadWhole) {
  TempDir dir;
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  for (const std::string& content : {std::string(), std::string("a\0\r\n\xff", 5), big}) {
    writeAll(dir / "f", content);
    Bytes b;
    ASSERT_FALSE(runner::readWhole(dir / "f", &b));
    EXPECT_TRUE(b.view() == content) << content.size();
  }
  Bytes b;
  EXPECT_EQ(runner::readWhole(dir / "missing", &b).text(),
            "open " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace palaver::test
