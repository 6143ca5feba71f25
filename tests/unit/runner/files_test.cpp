// The transcript file helpers, on real files.
#include "runner/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/service.h"

namespace palaver::test {
namespace {

using runner::_appendFile;
using runner::appendFile;
using runner::copyFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Permission bits are checked with no file-creation mask in the way.
class RunnerFiles : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ::umask(0); }
  void TearDown() override { ::umask(saved_); }

  TempDir dir;
  std::string from = dir / "from";
  std::string to = dir / "to";

 private:
  mode_t saved_ = 0;
};

const std::string kOddBytes("a\0b\r\n\xff\xfe\xc3(\r\r\n\0", 13);

TEST_F(RunnerFiles, CopyMakesTheDestinationEqualToTheSource) {
  const std::string big = [] {
    std::string s(3u << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 4096);
    return s;
  }();
  struct Case {
    const char* what;
    std::string source;
    std::optional<std::string> destination;  // what is there before; nothing: missing
  } cases[] = {
      {"odd bytes onto a missing file", kOddBytes, std::nullopt},
      {"onto a longer file", "short", std::string(1000, 'x')},
      {"empty onto empty", "", ""},
      {"several megabytes", big, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(to);
    writeAll(from, c.source);
    if (c.destination) writeAll(to, *c.destination);
    ASSERT_FALSE(copyFile(to, from)) << copyFile(to, from).text();
    EXPECT_EQ(readAll(to), c.source);
    EXPECT_EQ(readAll(from), c.source);
  }
}

TEST_F(RunnerFiles, CopyCreatesWith0666AndKeepsAnExistingMode) {
  writeAll(from, "x");
  ASSERT_FALSE(copyFile(to, from));
  EXPECT_EQ(modeOf(to), 0666u);

  std::string kept = dir / "kept";
  writeAll(kept, "old");
  fs::permissions(kept, fs::perms(0640));
  ASSERT_FALSE(copyFile(kept, from));
  EXPECT_EQ(modeOf(kept), 0640u);
  EXPECT_EQ(readAll(kept), "x");
}

// Files the kernel cannot copy by itself (a size of zero that is not the end) come whole too.
TEST_F(RunnerFiles, CopyOfAProcFile) {
  ASSERT_FALSE(copyFile(to, "/proc/self/cmdline"));
  std::string expected = readAll("/proc/self/cmdline");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(readAll(to), expected);
}

TEST_F(RunnerFiles, CopyFailuresTouchNothing) {
  std::string missing = dir / "missing";
  Error e = copyFile(to, missing);
  EXPECT_EQ(e.text(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::exists(to)) << "not created";

  writeAll(to, "keep");
  EXPECT_TRUE(copyFile(to, missing));
  EXPECT_EQ(readAll(to), "keep") << "not truncated";

  writeAll(from, "x");
  std::string nowhere = dir / "no-dir/to";
  EXPECT_EQ(copyFile(nowhere, from).text(), "open " + nowhere + ": no such file or directory");
}

TEST_F(RunnerFiles, AppendAddsBytesAtTheEnd) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool withLines;  // appendFile rather than _appendFile
    std::string msg;
    std::string after;
  } cases[] = {
      {"nothing onto a missing file", std::nullopt, false, "", ""},
      {"nothing onto a file", "abc", false, "", "abc"},
      {"odd bytes", "a", false, kOddBytes, "a" + kOddBytes},
      {"a line", "a", true, "x", "a\nx\n"},
      {"an empty line", "a", true, "", "a\n\n"},
      {"a line of odd bytes onto a missing file", std::nullopt, true, kOddBytes,
       "\n" + kOddBytes + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(to);
    if (c.before) writeAll(to, *c.before);
    Error e = c.withLines ? appendFile(to, c.msg) : _appendFile(to, c.msg);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(readAll(to), c.after);
    if (!c.before) {
      EXPECT_EQ(modeOf(to), 0600u) << "a new file";
    }
  }
}

TEST_F(RunnerFiles, AppendFailuresAreTheSystemsErrors) {
  std::string sub = dir / "sub";
  fs::create_directory(sub);
  EXPECT_EQ(_appendFile(sub, "x").text(), "open " + sub + ": is a directory");
  std::string nowhere = dir / "no-dir/f";
  EXPECT_EQ(appendFile(nowhere, "x").text(), "open " + nowhere + ": no such file or directory");
  EXPECT_EQ(appendFile("/dev/full", "x").text(), "write /dev/full: no space left on device");
}

}  // namespace
}  // namespace palaver::test
