#pragma once
// Which lines of a page's rendered text were added and which removed between two captures, as a
// line diff finds them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skimrook {

struct TextDiff {
  std::vector<std::string> removed;  // lines of the earlier text that are not in the later one, in order
  std::vector<std::string> added;    // lines of the later text that are not in the earlier one, in order
  // False when the texts differ in more than the diff's bound of edits: the lines are then the
  // ones left over after matching equal lines by count, not by position.
  bool exact = true;

  [[nodiscard]] bool empty() const { return removed.empty() && added.empty(); }
};

// The fewest lines removed and added that turn `before` into `after` (Myers' diff over whole
// lines; "\n" and "\r\n" both end a line, a last line without an end still counts). Beyond
// `max_edits` edits it stops searching and matches equal lines by count instead, so that a
// huge, wholly different text costs linear time and memory.
[[nodiscard]] TextDiff diff_lines(std::string_view before, std::string_view after, std::size_t max_edits = 1000);

}  // namespace skimrook
