#include "main/context.h"

#include <gtest/gtest.h>

#include <set>

namespace palaver {
namespace {

TEST(ContextTest, ValuesAreFoundInParents) {
  Context root;
  Context a = root.withValue("a", 1);
  Context b = a.withValue("b", std::string("x"));
  ASSERT_NE(b.value("a"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*b.value("a")), 1);
  EXPECT_EQ(a.value("b"), nullptr);
  EXPECT_EQ(root.value("a"), nullptr);
  EXPECT_FALSE(b.ended());
}

TEST(CleanupTest, EveryActionRunsOnce) {
  auto [ctx, cleanup] = contextWithCleanup(Context());
  std::multiset<int> ran;
  for (int i = 0; i < 3; ++i) contextWithCleanupFunc(ctx, [&ran, i] { ran.insert(i); });
  cleanup();
  EXPECT_EQ(ran, (std::multiset<int>{0, 1, 2}));
}

TEST(CleanupTest, AFaultingActionEndsTheWalkQuietly) {
  auto [ctx, cleanup] = contextWithCleanup(Context());
  int ran = 0;
  for (int i = 0; i < 4; ++i) {
    contextWithCleanupFunc(ctx, [&ran] {
      if (++ran == 2) throw Fault("boom");
    });
  }
  EXPECT_NO_THROW(cleanup());
  EXPECT_EQ(ran, 2);  // the walk stops at the fault, whatever the order
}

TEST(CleanupTest, RegisteringNeedsARegistry) {
  try {
    contextWithCleanupFunc(Context(), [] {});
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "cannot get context with cleanup func that doesnt have cleanup init");
  }
  EXPECT_THROW(contextWithCleanupFunc(Context().withValue("__cleanup__", 7), [] {}), Fault);
}

}  // namespace
}  // namespace palaver
