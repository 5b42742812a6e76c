// Line diffs of page texts: what a diff finds, and the bound that keeps a huge text cheap.

#include "text_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skimrook {
namespace {

using Lines = std::vector<std::string>;

TEST(TextDiff, FindsTheLinesAddedAndRemoved) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    Lines removed;
    Lines added;
  };
  const std::vector<Case> cases = {
      {"same", "a\nb\nc", "a\nb\nc", {}, {}},
      {"both empty", "", "", {}, {}},
      {"from nothing", "", "a\nb", {}, {"a", "b"}},
      {"to nothing", "a\nb\n", "", {"a", "b"}, {}},
      {"one word changed", "title\nprice 40\nfooter", "title\nprice 50\nfooter", {"price 40"}, {"price 50"}},
      {"line inserted", "a\nb\nc", "a\nb\nnew\nc", {}, {"new"}},
      {"line removed", "a\nb\nc\nd", "a\nc\nd", {"b"}, {}},
      {"moved line", "a\nb\nc", "b\nc\na", {"a"}, {"a"}},
      {"repeated lines", "x\nx\ny", "x\ny\ny", {"x"}, {"y"}},
      {"crlf and lf are one", "a\r\nb\r\n", "a\nb\n", {}, {}},
      {"last line without end", "a\nb", "a\nb\n", {}, {}},
      {"empty lines count", "a\n\nb", "a\nb", {""}, {}},
      {"interleaved", "1\n2\n3\n4\n5", "1\nx\n3\ny\n5", {"2", "4"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextDiff diff = diff_lines(c.before, c.after);
    EXPECT_EQ(diff.removed, c.removed);
    EXPECT_EQ(diff.added, c.added);
    EXPECT_TRUE(diff.exact);
    EXPECT_EQ(diff.empty(), c.removed.empty() && c.added.empty());
  }
}

// Two wholly different texts of many lines go past the bound: equal lines are then matched by
// count, and the counts are still right.
TEST(TextDiff, BeyondTheBoundLinesAreMatchedByCount) {
  std::string before;
  std::string after;
  for (int i = 0; i < 20000; ++i) {
    before += "old line " + std::to_string(i) + "\n";
    after += "new line " + std::to_string(i) + "\n";
    if (i % 100 == 0) {
      before += "shared\n";
      after += "shared\n";
    }
  }
  const TextDiff diff = diff_lines(before, after, 50);
  EXPECT_FALSE(diff.exact);
  EXPECT_EQ(diff.removed.size(), 20000U);
  EXPECT_EQ(diff.added.size(), 20000U);
  EXPECT_EQ(diff.removed.front(), "old line 0");
  EXPECT_EQ(diff.added.back(), "new line 19999");
  // Within the bound the same texts' small change is found exactly.
  const TextDiff small = diff_lines(before, before + "one more\n", 50);
  EXPECT_TRUE(small.exact);
  EXPECT_EQ(small.added, Lines{"one more"});
  EXPECT_TRUE(small.removed.empty());
}

}  // namespace
}  // namespace skimrook
