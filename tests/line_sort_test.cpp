// The line sorter that the archive's index is sorted with: the same order as std::sort whether the
// lines fit in one batch, spill into a few files or into more files than are merged at once, and
// nothing left in its folder.

#include "line_sort.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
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

TEST(LineSort, OneBatchInMemory) {
  auto lines = random_lines(2000, 1);
  std::size_t files = 99;
  const auto back = sorted_by_sorter(lines, std::size_t{64} << 20, &files);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(back, lines);
  EXPECT_EQ(files, 0u);
}

TEST(LineSort, BatchesInFilesMergeInByteOrder) {
  auto lines = random_lines(5000, 2);
  std::size_t files = 0;
  const auto back = sorted_by_sorter(lines, 16 * 1024, &files);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(back, lines);
  EXPECT_GT(files, 3u);
}

// More batch files than are merged at once: some are merged into one file first.
TEST(LineSort, ManyBatchFilesAreMergedInRounds) {
  auto lines = random_lines(20000, 3);
  std::size_t files = 0;
  const auto back = sorted_by_sorter(lines, 4 * 1024, &files);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(back, lines);
  EXPECT_GT(files, 128u);
}

TEST(LineSort, NoLinesGiveNothing) {
  EXPECT_TRUE(sorted_by_sorter({}, 1024).empty());
  const std::vector<std::string> empty_lines = {"", "", "b", ""};
  EXPECT_EQ(sorted_by_sorter(empty_lines, 1), (std::vector<std::string>{"", "", "", "b"}));
}

}  // namespace
}  // namespace skimrook
