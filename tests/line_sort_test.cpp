// The line sorter that the archive's index is sorted with: the same order as std::sort whether the
// lines fit in one batch, spill into a few files or into more files than are merged at once, and
// nothing left in its folder.

#include "line_sort.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_fixtures.h"
#include "unique_fd.h"

namespace skimrook {
namespace {

using test::TempDir;

// Lines of every byte but the line feed, of lengths 0 to 40, many of them equal or sharing a start.
std::vector<std::string> random_lines(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    if (!lines.empty() && rng() % 5 == 0) {
      std::string line = lines[rng() % lines.size()];
      if (rng() % 2 == 0) line += static_cast<char>(0x80 + rng() % 0x80);
      lines.push_back(std::move(line));
      continue;
    }
    std::string line;
    const std::size_t length = rng() % 41;
    for (std::size_t k = 0; k < length; ++k) {
      char c = static_cast<char>(rng() % 256);
      if (c == '\n') c = ' ';
      line += c;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Sorts `lines` with a budget of `budget` bytes; returns what came out, split at its line feeds.
std::vector<std::string> sorted_by_sorter(const std::vector<std::string>& lines, std::size_t budget,
                                          std::size_t* files = nullptr) {
  TempDir dir;
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LineSorter sorter(folder.get(), "the test lines", budget);
  for (const std::string& line : lines) sorter.add(line);
  std::string out;
  sorter.finish([&out](std::string_view piece) { out.append(piece); });
  if (files != nullptr) *files = sorter.batch_files();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  std::vector<std::string> back;
  std::size_t start = 0;
  for (std::size_t feed; (feed = out.find('\n', start)) != std::string::npos; start = feed + 1) {
    back.push_back(out.substr(start, feed - start));
  }
  EXPECT_EQ(start, out.size()) << "the output ends with a line feed";
  return back;
}

// Lines come back in byte order whether they fit one batch in memory, spill into batch files that
// are merged at once, or into more batch files than are merged at once (merged in rounds).
TEST(LineSort, LinesComeBackInByteOrderAtAnyBudget) {
  struct Case {
    const char* name;
    std::size_t lines;
    unsigned seed;
    std::size_t budget;
    std::size_t min_files;  // batch files written, at least
    std::size_t max_files;  // and at most
  };
  const Case cases[] = {
      {"one batch in memory", 2000, 1, std::size_t{64} << 20, 0, 0},
      {"batches in files merged in byte order", 5000, 2, 16 * 1024, 4, SIZE_MAX},
      {"more batch files than are merged at once", 20000, 3, 4 * 1024, 129, SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = random_lines(c.lines, c.seed);
    std::size_t files = 99;
    const auto back = sorted_by_sorter(lines, c.budget, &files);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(back, lines);
    EXPECT_GE(files, c.min_files);
    EXPECT_LE(files, c.max_files);
  }
}

TEST(LineSort, NoLinesGiveNothing) {
  EXPECT_TRUE(sorted_by_sorter({}, 1024).empty());
  const std::vector<std::string> empty_lines = {"", "", "b", ""};
  EXPECT_EQ(sorted_by_sorter(empty_lines, 1), (std::vector<std::string>{"", "", "", "b"}));
}

}  // namespace
}  // namespace skimrook
